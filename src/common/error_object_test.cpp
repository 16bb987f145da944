/*
 * Compares the serialized errors with exact JSON texts, so member order, spacing, escaping and
 * nulls are all checked. The errors come partly from the real constructors and partly from values
 * filled in by hand.
 */
#include "common/error_object.h"

#include <gtest/gtest.h>

#include "common/file_helpers.h"

namespace quorlen {
namespace {

TEST(ErrorObject, WritesMembersInKeyOrderWithNulls) {
  struct Case {
    const char* name;
    AppError error;
    const char* json;
  };
  AppError detailed = make_error("export_conflict", "tts.exportConflict", true);
  // Given out of order on purpose: upper-case "Field" must come before "alpha", as byte order
  // demands, and the quote in a"b must be escaped.
  detailed.safe_details = std::map<std::string, std::string>{
      {"zeta", "z"}, {"Field", "upper"}, {"field", "a\"b"}, {"alpha", "a"}};
  detailed.remediation = "open_os_speech_settings";
  AppError empty_details = make_error("x", "error.generic", false);
  // Creates a map without entries, which differs from having no map: the expected text ends in {}
  // instead of null.
  empty_details.safe_details.emplace();
  const Case cases[] = {
      {"identifier", validate_identifier("a.b").error(),
       R"({"code":"validation_failed","messageKey":"error.validation","remediation":null,)"
       R"("retryable":false,"safeDetails":{"field":"identifier"}})"},
      {"no details", filesystem_error(),
       R"({"code":"filesystem_operation_failed","messageKey":"error.generic","remediation":null,)"
       R"("retryable":true,"safeDetails":null})"},
      {"sorted details", detailed,
       R"({"code":"export_conflict","messageKey":"tts.exportConflict",)"
       R"("remediation":"open_os_speech_settings","retryable":true,)"
       R"("safeDetails":{"Field":"upper","alpha":"a","field":"a\"b","zeta":"z"}})"},
      {"empty details", empty_details,
       R"({"code":"x","messageKey":"error.generic","remediation":null,"retryable":false,)"
       R"("safeDetails":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_app_error(c.error), c.json);
  }
}

}  // namespace
}  // namespace quorlen
