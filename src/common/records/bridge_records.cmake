# Records that cross the command bridge: request records and the shared voice record.
add_library(quorlen_bridge_records STATIC
  export_status.cpp
  request_records.cpp
  voice_summary.cpp
)
target_link_libraries(quorlen_bridge_records PUBLIC quorlen_records quorlen_common)

quorlen_add_test(bridge_records_test
  SOURCES request_records_test.cpp
  LIBS quorlen_bridge_records)
