/*
 * Checks the request signer against a known signing key, against signatures that a Python script
 * computes for the same requests, and against fixed expectations on header order, dates, errors
 * and encoding. A fixed clock reading and one sample key pair make the signatures repeatable. The
 * comparison test hands its cases to the script as a JSON file and reads one line back per case,
 * so the order of the cases is what pairs the two sides.
 */
#include "infrastructure/provider/aws_sigv4.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/hashing.h"
#include "common/json_writer.h"
#include "common/testing/temp_dir.h"
#include "platform/process.h"

namespace quorlen::provider {
namespace {

constexpr char kVoices[] = "https://polly.us-east-1.amazonaws.com/v1/voices";
// 2025-01-02T03:04:05Z
constexpr std::time_t kTime = 1735787045;

// The key pair is the same in each call and only the session token varies, so a difference between
// two signatures comes from the token or the request.
SecretMaterial keys(std::optional<std::string> token = std::nullopt) {
  return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)};
}

TEST(AwsSigv4Test, SigningKeyMatchesThePublishedExample) {
  const std::string key =
      aws_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
  // The signing key is 32 raw bytes and not text, so it is viewed as unsigned bytes and compared
  // in hex (64 digits).
  EXPECT_EQ(to_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(AwsSigv4Test, AgreesWithBotocore) {
  struct Case {
    std::string method;
    std::string url;
    std::string body;
    std::optional<std::string> token;
    std::string region = "us-east-1";
  };
  const std::string speech = "https://polly.eu-west-1.amazonaws.com/v1/speech";
  // The cases vary what enters a signature: method, empty and filled bodies, non-ASCII text, the
  // token, the region, an encoded query, and a port that is part of the host.
  const std::vector<Case> cases = {
      {"GET", kVoices, "", std::nullopt},
      {"GET", kVoices, "", "FQoGZXIvYXdzEJr//////////wEaDO+/token="},
      {"POST", speech, R"({"Engine":"neural","Text":"<speak>Hi é</speak>"})", std::nullopt,
       "eu-west-1"},
      {"POST", speech, R"({"Text":"x"})", "session", "eu-west-1"},
      {"GET", std::string(kVoices) + "?NextToken=" + aws_uri_encode("ab+/cd=="), "", std::nullopt},
      {"GET", std::string(kVoices) + "?NextToken=" + aws_uri_encode("a*b~c d"), "", std::nullopt},
      {"GET", "https://polly.us-east-1.amazonaws.com:8443/v1/voices", "", std::nullopt},
  };

  json::Writer w;
  w.begin_array();
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    auto signed_request = sign_aws_request(c.method, c.url, c.body, keys(c.token), c.region, kTime);
    ASSERT_TRUE(signed_request.has_value()) << c.url;
    ours.emplace_back(*signed_request->find_header("Authorization"));
    // The amzDate written below is kTime in text form. The two must change together, or the script
    // signs another moment than sign_aws_request did.
    w.begin_object()
        .member("method", c.method)
        .member("url", c.url)
        .member("body", c.body)
        .member("token", c.token)
        .member("region", c.region)
        .member("accessKey", keys().credential)
        .member("secretKey", *keys().secret)
        .member("amzDate", "20250102T030405Z")
        .end_object();
  }
  w.end_array();
  quorlen::testing::TempDir dir;
  quorlen::testing::write_text(dir / "cases.json", w.str());
  auto run =
      platform::run_process({"/usr/bin/python3", SIGV4_ORACLE, (dir / "cases.json").string()});
  // Checked before the output is read, so that a failing script shows as such and not as a missing
  // line.
  ASSERT_EQ(run.exit_code, 0);
  std::istringstream lines(run.standard_output);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    std::string theirs;
    // A missing line ends the test here; otherwise an empty string would be compared.
    ASSERT_TRUE(std::getline(lines, theirs));
    EXPECT_EQ(ours[i], theirs);
  }
}

TEST(AwsSigv4Test, HeadersInOrderAndTheTokenOnlyWhenGiven) {
  // An absent token and an empty one must both give three headers and leave the token out of
  // SignedHeaders.
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto request = sign_aws_request("GET", kVoices, "", keys(token), "us-east-1", kTime);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->headers.size(), 3u);
    EXPECT_EQ(request->headers[0], (HttpHeader{"Content-Type", "application/json", false}));
    EXPECT_EQ(request->headers[1], (HttpHeader{"x-amz-date", "20250102T030405Z", false}));
    EXPECT_EQ(request->headers[2].name, "Authorization");
    EXPECT_TRUE(request->headers[2].value.starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250102/us-east-1/polly/aws4_request, "
        "SignedHeaders=content-type;host;x-amz-date, Signature="));
    EXPECT_TRUE(request->body.empty());
  }
  auto with_token = sign_aws_request("POST", kVoices, "{}", keys("tok"), "us-east-1", kTime);
  ASSERT_TRUE(with_token.has_value());
  ASSERT_EQ(with_token->headers.size(), 4u);
  EXPECT_EQ(with_token->headers[3], (HttpHeader{"x-amz-security-token", "tok", true}));
  EXPECT_NE(with_token->headers[2].value.find(
                "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_EQ(with_token->body, "{}");
}

// The reading is one second before midnight UTC. A date taken in a zone ahead of UTC would already
// say 20250103, and the scope in Authorization would no longer match x-amz-date.
TEST(AwsSigv4Test, BothDateFormsComeFromOneReading) {
  // 2025-01-02T23:59:59Z
  auto request = sign_aws_request("GET", kVoices, "", keys(), "us-east-1", 1735862399);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->find_header("x-amz-date"), "20250102T235959Z");
  EXPECT_NE(request->find_header("Authorization")->find("/20250102/us-east-1/"), std::string::npos);
}

TEST(AwsSigv4Test, RefusesAUrlWithoutHostAndAMissingSecret) {
  auto no_host = sign_aws_request("GET", "not a url", "", keys(), "us-east-1", kTime);
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error(), validation_error("endpoint"));
  // The credential is present, so the missing secret key is the only thing left to refuse.
  SecretMaterial no_secret{"AKIDEXAMPLE", std::nullopt, std::nullopt};
  auto unsigned_request = sign_aws_request("GET", kVoices, "", no_secret, "us-east-1", kTime);
  ASSERT_FALSE(unsigned_request.has_value());
  EXPECT_EQ(unsigned_request.error(), validation_error("secret"));
}

TEST(AwsSigv4Test, UriEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(aws_uri_encode("AZaz09-_.~"), "AZaz09-_.~");
  // Encoding works on bytes: é is C3 A9 in UTF-8 and gives two escapes, and a space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(aws_uri_encode("a*b c+/=é"), "a%2Ab%20c%2B%2F%3D%C3%A9");
}

}  // namespace
}  // namespace quorlen::provider
