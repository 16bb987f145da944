#pragma once

#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/records/synthesis_request.h"

namespace quorlen {

// The variants a queued job's input can hold.
enum class DurableJobKind { kTtsSynthesis };

template <>
struct EnumTexts<DurableJobKind> {
  static constexpr std::string_view kName = "DurableJobKind";
  static constexpr std::array<std::string_view, 1> kTexts{"tts_synthesis"};
};

// The stored input of a queued job: {"kind":"tts_synthesis","request":{...}}.
struct DurableJobPayload {
  DurableJobKind kind = DurableJobKind::kTtsSynthesis;
  SynthesisRequest request;

  bool operator==(const DurableJobPayload&) const = default;
};

// The compact form, "kind" first.
std::string serialize_durable_job_payload(const DurableJobPayload& payload);

// Accepts "kind" and "request" in either order with other members skipped, or
// the array [kind, request]; a repeated member, or anything but blanks after the
// value, fails.
json::ReadResult<DurableJobPayload> read_durable_job_payload(std::string_view text);

namespace json {
template <>
struct Decoder<DurableJobPayload> {
  static ReadResult<DurableJobPayload> read(const Value& value, const ReadContext& context);
};
}  // namespace json

}  // namespace quorlen
