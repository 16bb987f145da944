/*
 * Writes an error as a JSON object in a fixed member order, either into a larger document or as a
 * string of its own.
 */
#include "common/error_object.h"

namespace quorlen {

void write_app_error(json::Writer& writer, const AppError& error) {
  writer.begin_object()
      .member("code", error.code)
      .member("messageKey", error.message_key)
      .member("remediation", error.remediation)
      .member("retryable", error.retryable)
      .key("safeDetails");
  // An empty map is written as {}, and only an absent one as null.
  if (error.safe_details) {
    // std::map keeps its keys in byte order.
    writer.begin_object();
    for (const auto& [key, text] : *error.safe_details) writer.member(key, text);
    writer.end_object();
  } else {
    writer.null();
  }
  writer.end_object();
}

std::string serialize_app_error(AppError error) {
  json::Writer writer;
  write_app_error(writer, error);
  return writer.take();
}

}  // namespace quorlen
