# Records that cross the command bridge: request records and the shared voice record.
add_library(quorlen_bridge_records STATIC
  voice_summary.cpp
)
target_link_libraries(quorlen_bridge_records PUBLIC quorlen_common)
