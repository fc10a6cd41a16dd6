// The worked examples published with AWS Signature Version 4 (the S3 ones
// and the general ones), as fixed vectors. Requests generated at random and
// compared with an independent signer live in s3_test.cpp.
#include "internal/storage/sigv4.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace selvarinth::storage::sigv4 {
namespace {

const Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
const Credentials kGeneralExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
constexpr std::string_view kS3Date = "20130524T000000Z";
constexpr std::string_view kGeneralDate = "20150830T123600Z";

struct Vector {
  const char* name;
  Credentials creds;
  std::string_view date;
  Request req;
  const char* signed_headers;
  const char* signature;
};

TEST(Sigv4, PublishedExamples) {
  const std::string empty(kEmptyPayloadHash);
  const Vector vectors[] = {
      {"s3 get object with range", kS3Example, kS3Date,
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", empty}, {"x-amz-date", std::string(kS3Date)}},
        empty},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object", kS3Example, kS3Date,
       {"PUT", "/" + UriEncode("test$file.text", true), {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", std::string(kS3Date)}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", Sha256Hex("Welcome to Amazon S3.")}},
        Sha256Hex("Welcome to Amazon S3.")},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 get bucket lifecycle", kS3Example, kS3Date,
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", std::string(kS3Date)},
         {"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects, query out of order", kS3Example, kS3Date,
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", std::string(kS3Date)},
         {"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"general get-vanilla", kGeneralExample, kGeneralDate,
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", std::string(kGeneralDate)}}, empty},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"general iam list users", Credentials{"AKIDEXAMPLE", kGeneralExample.secret_key, "us-east-1", "iam"},
       kGeneralDate,
       {"GET", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}, {"host", "iam.amazonaws.com"},
         {"x-amz-date", std::string(kGeneralDate)}},
        empty},
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(SignedHeaders(v.req), v.signed_headers);
    EXPECT_EQ(Signature(v.creds, v.req, v.date), v.signature);
    EXPECT_EQ(Authorization(v.creds, v.req, v.date),
              fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request,SignedHeaders={},Signature={}",
                          v.creds.access_key, v.date.substr(0, 8), v.creds.region, v.creds.service,
                          v.signed_headers, v.signature));
  }
}

// The intermediate texts of the S3 GET example, as the documentation shows
// them: a wrong byte anywhere shows where.
TEST(Sigv4, PublishedCanonicalRequestAndStringToSign) {
  const std::string empty(kEmptyPayloadHash);
  Request req{"GET", "/test.txt", {},
              {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", empty}, {"x-amz-date", std::string(kS3Date)}},
              empty};
  EXPECT_EQ(CanonicalRequest(req),
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(kS3Example, req, kS3Date),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(Sigv4, PublishedPresignedUrl) {
  Request req{"GET", "/test.txt", {}, {{"host", "examplebucket.s3.amazonaws.com"}}, ""};
  EXPECT_EQ(PresignedQuery(kS3Example, req, kS3Date, 86400),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"
            "&X-Amz-SignedHeaders=host");
}

TEST(Sigv4, UriEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in;
    bool keep_slash;
    const char* want;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c=d&e/f", false, "a%20b%2Bc%3Dd%26e%2Ff"},
      {"t/x/hls/seg 1.ts", true, "t/x/hls/seg%201.ts"},
      {"\xc3\xbc*%", true, "%C3%BC%2A%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want) << c.in;
}

TEST(Sigv4, AmzDateIsUtc) {
  using namespace std::chrono;
  EXPECT_EQ(AmzDate(system_clock::time_point(seconds(1369353600))), "20130524T000000Z");
  EXPECT_EQ(AmzDate(system_clock::time_point(seconds(1440938160) + milliseconds(999))), "20150830T123600Z");
}

}  // namespace
}  // namespace selvarinth::storage::sigv4
