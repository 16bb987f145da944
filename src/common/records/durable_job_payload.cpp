#include "common/records/durable_job_payload.h"

namespace quorlen {

std::string serialize_durable_job_payload(const DurableJobPayload& payload) {
  json::Writer out;
  out.begin_object();
  out.member("kind", enum_text(payload.kind));
  out.key("request");
  write_synthesis_request(out, payload.request);
  out.end_object();
  return out.take();
}

json::ReadResult<DurableJobPayload> read_durable_job_payload(std::string_view text) {
  return json::read_text<DurableJobPayload>(text);
}

namespace json {

ReadResult<DurableJobPayload> Decoder<DurableJobPayload>::read(const Value& value,
                                                               const ReadContext& context) {
  using P = DurableJobPayload;
  // With one variant the request's type does not depend on the kind, so the two
  // members read like the fields of a record.
  static constexpr std::array kFields{
      field<&P::kind>("kind", Need::kRequired),
      field<&P::request>("request", Need::kRequired),
  };
  return read_record<P>(value, context, "DurableJobPayload", kFields);
}

}  // namespace json
}  // namespace quorlen
