#include "base/url.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(Url, ParseComponentsAndPrintBack) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* path;
    const char* rawQuery;
    const char* fragment;
    const char* opaque;
    const char* printed;  // nullptr: same as text
  } cases[] = {
      {"https://user:p%40ss@example.com:8443/a%2Fb/c?x=1&y=2#frag%20x", "https", "user", "p@ss", "example.com:8443",
       "/a/b/c", "x=1&y=2", "frag x", "", nullptr},
      {"http://[::1]:8080/x", "http", "", "", "[::1]:8080", "/x", "", "", "", nullptr},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "someone@example.com", nullptr},
      {"HTTP://Example.COM", "http", "", "", "Example.COM", "", "", "", "", "http://Example.COM"},
      {"/relative/path?q", "", "", "", "", "/relative/path", "q", "", "", nullptr},
      {"//cdn.example/p", "", "", "", "cdn.example", "/p", "", "", "", nullptr},
      {"file:///tmp/card.json", "file", "", "", "", "/tmp/card.json", "", "", "", nullptr},
      {"file:/tmp/card.json", "file", "", "", "", "/tmp/card.json", "", "", "", nullptr},
      {"http://a.example?", "http", "", "", "a.example", "", "", "", "", nullptr},
      {"a b", "", "", "", "", "a b", "", "", "", "a%20b"},
      {"http://x/%7Efoo", "http", "", "", "x", "/~foo", "", "", "", nullptr},
      {"http://x/caf%C3%A9", "http", "", "", "x", "/caf\xc3\xa9", "", "", "", nullptr},
      {"http://user@host/", "http", "user", "", "host", "/", "", "", "", nullptr},
      {"./this:that", "", "", "", "", "./this:that", "", "", "", nullptr},
      {"*", "", "", "", "", "*", "", "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
    EXPECT_EQ(u->opaque, c.opaque) << c.text;
    EXPECT_EQ(u->toString(), c.printed ? c.printed : c.text);
  }
}

TEST(Url, HostPartsUserinfoAndRedaction) {
  auto u = parseUrl("https://alice:secret@[fe80::1%25eth0]:9443/x?token=t");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->hostname(), "fe80::1%eth0");
  EXPECT_EQ(u->port(), "9443");
  EXPECT_TRUE(u->hasUser);
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->redacted(), "https://alice:xxxxx@[fe80::1%25eth0]:9443/x?token=t");
  EXPECT_EQ(u->requestUri(), "/x?token=t");

  auto noPass = parseUrl("http://bob@h.example");
  EXPECT_TRUE(noPass->hasUser);
  EXPECT_FALSE(noPass->hasPassword);
  EXPECT_EQ(noPass->redacted(), "http://bob@h.example");
  EXPECT_EQ(noPass->requestUri(), "/");

  auto plain = parseUrl("http://h.example:80");
  EXPECT_EQ(plain->hostname(), "h.example");
  EXPECT_EQ(plain->port(), "80");
  EXPECT_TRUE(plain->isAbs());
  EXPECT_FALSE(parseUrl("/x")->isAbs());
}

TEST(Url, ParseErrorsNameTheTextAndTheFault) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://%41.example/", R"(parse "http://%41.example/": invalid URL escape "%41")"},
      {"http://x#%zz", R"(parse "http://x#%zz": invalid URL escape "%zz")"},
      {"1http:/x", R"(parse "1http:/x": first path segment in URL cannot contain colon)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(Url, ResolveReferenceRfc3986Examples) {
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      // Normal examples (RFC 3986 section 5.4.1).
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (section 5.4.2).
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
      // Absolute references still lose their dot segments.
      {"https://other.example/x/../y", "https://other.example/y"},
  };
  for (const auto& c : cases) {
    auto ref = parseUrl(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(resolveReference(*base, *ref).toString(), c.want) << c.ref;
  }
}

TEST(Url, ResolveKeepsBaseUserAndEncodedPath) {
  auto base = parseUrl("https://u:p@agent.example/api/v1/");
  auto r = resolveReference(*base, *parseUrl("a%2Fb/../card.json"));
  EXPECT_EQ(r.toString(), "https://u:p@agent.example/api/v1/card.json");
  auto keep = resolveReference(*base, *parseUrl("x%2Fy"));
  EXPECT_EQ(keep.toString(), "https://u:p@agent.example/api/v1/x%2Fy");
  EXPECT_EQ(keep.path, "/api/v1/x/y");
}

TEST(Url, Escapes) {
  const std::string special = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(pathEscape(special),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");
  EXPECT_EQ(queryEscape(special),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(pathEscape("abc-_.~XYZ09"), "abc-_.~XYZ09");
  EXPECT_EQ(queryEscape("abc-_.~XYZ09"), "abc-_.~XYZ09");
  EXPECT_EQ(pathUnescape(pathEscape(special)).valueOr("?"), special);
  EXPECT_EQ(queryUnescape(queryEscape(special)).valueOr("?"), special);
  EXPECT_EQ(queryUnescape("a+b%20c").valueOr("?"), "a b c");
  EXPECT_EQ(pathUnescape("a+b").valueOr("?"), "a+b");
  EXPECT_EQ(queryUnescape("%G1").error().message(), R"(invalid URL escape "%G1")");
}

TEST(Url, QueryValues) {
  auto q = parseQuery("b=x+y&a=1&a=2&c&&d=%26");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->get("a"), "1");
  EXPECT_EQ(q->all().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q->get("b"), "x y");
  EXPECT_TRUE(q->has("c"));
  EXPECT_EQ(q->get("d"), "&");
  EXPECT_EQ(q->get("missing"), "");
  EXPECT_EQ(q->encode(), "a=1&a=2&b=x+y&c=&d=%26");

  EXPECT_EQ(parseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");
  auto bad = parseQuery("a=%zz&b=1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(invalid URL escape "%zz")");
  QueryValues lenient = parseQueryLenient("a=%zz&b=1");
  EXPECT_FALSE(lenient.has("a"));
  EXPECT_EQ(lenient.get("b"), "1");

  QueryValues built;
  built.set("state", "s 1");
  built.add("scope", "a");
  built.add("scope", "b");
  EXPECT_EQ(built.encode(), "scope=a&scope=b&state=s+1");
}

TEST(Url, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"uSER-aGENT", "User-Agent"},
      {"USER-AGENT", "User-Agent"},
      {"a2a-version", "A2a-Version"},
      {"x-a2a-extensions", "X-A2a-Extensions"},
      {"foo-bar_baz", "Foo-Bar_baz"},
      {"a-1-c", "A-1-C"},
      {"-x", "-X"},
      {"", ""},
      {"foo bar", "foo bar"},  // not a valid name: left alone
      {"\xc3\xbcnicode", "\xc3\xbcnicode"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"example.com", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"host:abc", "host:abc", ""},  // not a port: the text stays the host
  };
  for (const auto& c : cases) {
    HostPort got = splitHostPort(c.in);
    EXPECT_EQ(got.host, c.host) << c.in;
    EXPECT_EQ(got.port, c.port) << c.in;
  }
}

TEST(Url, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "app.localhost", "127.0.0.1", "127.255.0.9", "::1",
                           "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "localhost.example", "notlocalhost", "128.0.0.1", "10.0.0.1", "::2",
                           "::ffff:10.0.0.1", "[::1]", "127.0.0.1:80", "0.0.0.0"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace kivo
