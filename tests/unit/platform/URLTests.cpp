#include "platform/HTTP.h"
#include "platform/URL.h"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(AURL, IsTakenApart) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* filePath;
    bool isLoopback;
  };
  for (const Case& c : {
           Case{"https://a.example/b?c#d", "https", "a.example", "", false},
           Case{"HTTPS://A.Example:443", "https", "a.example", "", false},
           Case{"http://localhost:80/", "http", "localhost", "", true},
           Case{"http://127.0.0.1", "http", "127.0.0.1", "", true},
           Case{"http://127.255.3.4:1/x", "http", "127.255.3.4", "", true},
           Case{"http://[::1]:8080/x", "http", "::1", "", true},
           Case{"https://user:pass@a.example/", "https", "a.example", "", false},
           Case{"http://localhost@a.example/", "http", "a.example", "", false},
           Case{"http://a@b@localhost:1/", "http", "localhost", "", true},
           Case{"http://a.example/@localhost", "http", "a.example", "", false},
           Case{"http://a.example?@localhost", "http", "a.example", "", false},
           Case{"http://localhost.a.example", "http", "localhost.a.example", "", false},
           Case{"http://127.0.0.1.a.example", "http", "127.0.0.1.a.example", "", false},
           Case{"http://127.0.0.256/", "http", "127.0.0.256", "", false},
           Case{"http://127.0.0.08/", "http", "127.0.0.08", "", false},
           Case{"http://127.1/", "http", "127.1", "", false},
           Case{"http://127.0.0.1./", "http", "127.0.0.1.", "", false},
           Case{"http://[::ffff:1.2.3.4]/", "http", "::ffff:1.2.3.4", "", false},
           Case{"file:///a/b%20c.plist", "file", "", "/a/b c.plist", false},
           Case{"file://localhost/a?b", "file", "", "/a", false},
           Case{"file:/a/%C3%A9", "file", "", "/a/\xC3\xA9", false},
           Case{"mailto:a@b", "mailto", "", "", false},
       }) {
    const auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->filePath(), c.filePath) << c.text;
    EXPECT_EQ(url->isLoopback(), c.isLoopback) << c.text;
  }
}

TEST(AURL, IsNothingWhenTheTextIsNone) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {""sv,
                                      "a"sv,
                                      "/a/b"sv,
                                      "://a"sv,
                                      "1a://b"sv,
                                      "http:"sv,
                                      "http:a"sv,
                                      "http://"sv,
                                      "https:///a"sv,
                                      "http://:80/"sv,
                                      "http://u@/"sv,
                                      "http://a b/"sv,
                                      "http://a\n"sv,
                                      "http://a/\0"sv,
                                      "http://a/\x7f"sv,
                                      " http://a"sv,
                                      "http://a:b/"sv,
                                      "http://a:65536"sv,
                                      "http://a:1:2"sv,
                                      "http://[::1"sv,
                                      "http://[::1]a/"sv,
                                      "http://[]/"sv,
                                      "http://[a.example]/"sv,
                                      "http://a\\b/"sv,
                                      "http://a%2eb/"sv,
                                      "file:"sv,
                                      "file:a"sv,
                                      "file://"sv,
                                      "file://a.example/b"sv,
                                      "file:///a%"sv,
                                      "file:///a%4"sv,
                                      "file:///a%zz"sv,
                                      "file:///a%00b"sv}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(AFileURL, IsReadBackToItsPath) {
  for (const std::string path : {"/a/b.plist", "/", "/a b/100%/#?.plist", "/\xC3\xA9\xFF", "/a\nb"}) {
    const URL url = URL::fileURL(path);
    const auto again = URL::parse(url.text());
    ASSERT_TRUE(again) << url.text();
    EXPECT_EQ(again->filePath(), path);
    EXPECT_EQ(url.filePath(), path);
    EXPECT_TRUE(url.isFile() && again->isFile());
  }
}

TEST(HTTPHeaderFields, KeepTheirPlaceWhenTheyAreSetAgainAndGoWithoutAValue) {
  HTTPHeaders headers;
  headers.set("First", "1");
  headers.set("Second", "2");
  headers.set("absent", std::nullopt);
  headers.set("fIRST", "3");
  headers.set("Third", "4");
  headers.set("SECOND", std::nullopt);
  EXPECT_EQ(headers.fields(), (std::vector<HTTPHeaders::Field>{{"fIRST", "3"}, {"Third", "4"}}));
  EXPECT_EQ(headers.value("FIRST"), "3");
  EXPECT_EQ(headers.value("absent"), std::nullopt);
}

}  // namespace
}  // namespace kvr
