/*
 * Pins the exact text that form values, bodies and query strings are encoded to, and the defaults
 * of a web-service request built from them. The functions are called directly and compared with
 * literal strings, so no server is needed. The same field list ends up in the body of a POST or in
 * the address of a GET.
 */
#include "foundation/http/FormEncoding.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// Escaping works on bytes, not characters: é is the two bytes C3 A9 and becomes %C3%A9. The
// explicit length of 3 keeps the NUL inside the string.
TEST(FormEncodingTest, EscapesEverythingButLettersDigitsAndFourMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b&c", "a%20b%26c"},
      {"p&s=w+o%rd", "p%26s%3Dw%2Bo%25rd"},
      {"AZaz09-._*", "AZaz09-._*"},
      {"~,!'\"();:@$/?#[]{}<>^", "%7E%2C%21%27%22%28%29%3B%3A%40%24%2F%3F%23%5B%5D%7B%7D%3C%3E%5E"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},  // "été" in UTF-8
      {std::string("a\0b", 3), "a%00b"},
      {"line\r\nbreak", "line%0D%0Abreak"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEscapeFormValue(c.in), c.out) << c.in;
}

TEST(FormEncodingTest, FormBodyKeepsFieldOrderAndEscapesNamesAndValues) {
  EXPECT_EQ(formBody({{"username", "ann"}, {"password", "p&s=w+o%rd"}, {"odd name", ""}}),
            "username=ann&password=p%26s%3Dw%2Bo%25rd&odd%20name=");
  EXPECT_EQ(formBody({}), "");
}

TEST(FormEncodingTest, QueryIsAppendedWithTheRightSeparator) {
  const FormFields f = {{"appname", "a&b"}};
  EXPECT_EQ(urlWithQuery("https://h/p", f), "https://h/p?appname=a%26b");
  EXPECT_EQ(urlWithQuery("https://h/p?", f), "https://h/p?appname=a%26b");
  EXPECT_EQ(urlWithQuery("https://h/p?x=1", f), "https://h/p?x=1&appname=a%26b");
  // The query goes in front of the fragment, since whatever follows the # is not part of the
  // query.
  EXPECT_EQ(urlWithQuery("https://h/p#frag", f), "https://h/p?appname=a%26b#frag");
  EXPECT_EQ(urlWithQuery("https://h/p", {}), "https://h/p");
}

TEST(FormEncodingTest, WebServiceRequestFollowsTheConvention) {
  HttpRequest post = makeWebServiceRequest("https://h/cgi", {{"u", "a b"}});
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, "u=a%20b");
  EXPECT_EQ(post.header("user-agent"), "Tarsel Mac:" TARSEL_BUNDLE_VERSION);
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.timeoutSeconds, 60);

  HttpRequest get = makeWebServiceRequest("https://h/q", {{"appname", "x"}}, "GET", 20);
  EXPECT_EQ(get.url, "https://h/q?appname=x");
  EXPECT_EQ(get.body, "");
  // The form content type is set for a GET too, although its body is empty.
  EXPECT_EQ(get.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(get.timeoutSeconds, 20);
}

}  // namespace
}  // namespace tarsel
