// The network guard with an injected resolver and dialer: which addresses are refused, which are
// internal, how a redirect chain turns internal addresses off, and that the dialer only ever sees
// addresses the guard checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

#include "discover/guard.hpp"

namespace kivo::discover {
namespace {

// A resolver from a fixed table and a dialer that records what it was asked to connect to.
struct FakeNet {
  // A host that is not a key fails to look up, while a key with an empty list resolves to no
  // addresses; the tests use both. Keys match by exact case.
  std::map<std::string, std::vector<std::string>> names;
  // Addresses with their port, in the order tried, including those in `refusing`.
  std::vector<std::string> dialled;
  std::set<std::string> refusing;  // addresses whose dial fails

  // Both callbacks capture `this`, so the FakeNet must outlive the guard and stay where it is. In
  // return, a test can change `names` or `refusing` after building the guard and the next dial
  // sees it.
  Guard guard(std::vector<std::string> allow = {}) {
    Guard g;
    g.allowHosts = std::move(allow);
    g.lookup = [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      auto it = names.find(host);
      if (it == names.end()) return Error::msg("lookup " + host + ": no such host");
      return it->second;
    };
    g.dial = [this](const Context&, const std::string&, const std::string& address) -> Result<FileHandle> {
      // Recorded before the refusal check, so a failed attempt still shows in the order.
      dialled.push_back(address);
      if (refusing.count(address)) return Error::msg("dial " + address + ": connection refused");
      // A duplicate of standard input stands in for a connection: it is a real descriptor, and
      // closing it leaves descriptor 0 open.
      return FileHandle(::dup(0));
    };
    return g;
  }
};

// Each call starts a new, empty chain. Dials that should count as hops of one redirect chain must
// share one returned Context; calling this again forgets the earlier hops.
Context chainContext() {
  return withRedirectChain(Context::background(), std::make_shared<RedirectChain>());
}

TEST(GuardTest, ClassifiesAddresses) {
  struct Case {
    const char* address;
    AddressKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"169.254.169.254", AddressKind::Blocked, "link-local address"},
      {"fe80::1", AddressKind::Blocked, "link-local address"},
      {"febf::1", AddressKind::Blocked, "link-local address"},
      {"224.0.0.251", AddressKind::Blocked, "link-local address"},
      {"ff02::1", AddressKind::Blocked, "link-local address"},
      {"ff12::1", AddressKind::Blocked, "link-local address"},
      {"0.0.0.0", AddressKind::Blocked, "unspecified address"},
      {"::", AddressKind::Blocked, "unspecified address"},
      {"239.1.2.3", AddressKind::Blocked, "multicast address"},
      {"ff05::2", AddressKind::Blocked, "multicast address"},
      {"::ffff:169.254.169.254", AddressKind::Blocked, "link-local address"},
      {"::ffff:a9fe:a9fe", AddressKind::Blocked, "link-local address"},
      {"::ffff:0.0.0.0", AddressKind::Blocked, "unspecified address"},
      {"64:ff9b::169.254.169.254", AddressKind::Blocked, "link-local address"},
      {"fe80::1%eth0", AddressKind::Blocked, "not an IP address"},
      {"127.0.0.1", AddressKind::Internal, ""},
      {"127.0.0.2", AddressKind::Internal, ""},
      {"::1", AddressKind::Internal, ""},
      {"::ffff:127.0.0.1", AddressKind::Internal, ""},
      {"10.0.0.5", AddressKind::Internal, ""},
      {"172.16.0.1", AddressKind::Internal, ""},
      {"172.31.255.255", AddressKind::Internal, ""},
      {"192.168.1.1", AddressKind::Internal, ""},
      {"100.64.0.1", AddressKind::Internal, ""},
      {"100.127.255.255", AddressKind::Internal, ""},
      {"fd00::1", AddressKind::Internal, ""},
      {"fc00::1", AddressKind::Internal, ""},
      {"172.32.0.1", AddressKind::Public, ""},
      {"100.128.0.1", AddressKind::Public, ""},
      {"169.253.1.1", AddressKind::Public, ""},
      {"93.184.216.34", AddressKind::Public, ""},
      {"2606:2800:220:1::1", AddressKind::Public, ""},
  };
  for (const auto& c : cases) {
    AddressClass got = classifyAddress(c.address);
    EXPECT_EQ(got.kind, c.kind) << c.address;
    // Only blocked addresses carry a reason; internal and public ones leave it empty.
    EXPECT_EQ(got.reason, c.reason) << c.address;
  }
}

TEST(GuardTest, RefusesBlockedAnswersWithoutDialling) {
  FakeNet net;
  net.names["metadata.test"] = {"169.254.169.254"};
  net.names["mapped.test"] = {"::ffff:169.254.169.254"};
  // The first answer is public and only the second is blocked, so the guard must check the whole
  // list before it dials the first address.
  net.names["multi.test"] = {"93.184.216.34", "224.0.0.1"};
  net.names["zero.test"] = {"0.0.0.0"};
  Guard g = net.guard();
  struct Case {
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {"metadata.test:80", "discovery refuses to connect to metadata.test at 169.254.169.254: link-local address"},
      {"mapped.test:80", "discovery refuses to connect to mapped.test at ::ffff:169.254.169.254: link-local address"},
      {"multi.test:443", "discovery refuses to connect to multi.test at 224.0.0.1: link-local address"},
      {"zero.test:80", "discovery refuses to connect to zero.test at 0.0.0.0: unspecified address"},
      {"169.254.169.254:80", "discovery refuses to connect to 169.254.169.254 at 169.254.169.254: link-local address"},
      {"[ff05::1]:80", "discovery refuses to connect to ff05::1 at ff05::1: multicast address"},
  };
  for (const auto& c : cases) {
    // A fresh chain for each case keeps the refusal down to the address alone, not to a hop made
    // by an earlier case.
    auto conn = g.dialContext(chainContext(), "tcp", c.target);
    ASSERT_FALSE(conn.ok()) << c.target;
    EXPECT_TRUE(as<BlockedError>(conn.error())) << c.target;
    // The message gives the address as the resolver returned it, so the mapped form stays mapped,
    // and a literal target appears as both host and address, without its brackets.
    EXPECT_EQ(conn.error().message(), c.message);
  }
  // Checked once after the loop, so it covers every case, including the public first answer of
  // multi.test.
  EXPECT_TRUE(net.dialled.empty());
}

TEST(GuardTest, InternalAddressesOnlyBeforeThePublicInternet) {
  FakeNet net;
  net.names["public.test"] = {"93.184.216.34"};
  net.names["mixed.test"] = {"93.184.216.35", "10.0.0.5"};
  net.names["internal.test"] = {"10.0.0.5"};
  Guard g = net.guard();

  // First request of a chain: internal and mixed answers are allowed, dialled in resolution order.
  net.refusing = {"93.184.216.35:80"};
  ASSERT_TRUE(g.dialContext(chainContext(), "tcp", "internal.test:80").ok());
  // The public answer comes first and its dial is refused, so success here means the guard went on
  // to 10.0.0.5.
  ASSERT_TRUE(g.dialContext(chainContext(), "tcp", "mixed.test:80").ok());
  // The first entry is from internal.test, the other two from mixed.test: the failed attempt, then
  // the one that connected.
  EXPECT_EQ(net.dialled, (std::vector<std::string>{"10.0.0.5:80", "93.184.216.35:80", "10.0.0.5:80"}));

  // A redirect from a public host: internal and mixed answers are refused, nothing dialled.
  for (const char* next : {"internal.test:80", "mixed.test:80", "127.0.0.1:80", "[::1]:80"}) {
    // The chain is made anew for each target, so each refusal follows from exactly one public hop.
    Context ctx = chainContext();
    // This successful dial is what marks the chain as having reached the public internet.
    ASSERT_TRUE(g.dialContext(ctx, "tcp", "public.test:443").ok());
    // Drops the public hop's own entry, so the emptiness check below speaks only of the second
    // hop.
    net.dialled.clear();
    auto conn = g.dialContext(ctx, "tcp", next);
    ASSERT_FALSE(conn.ok()) << next;
    const auto* b = as<BlockedError>(conn.error());
    ASSERT_TRUE(b) << next;
    EXPECT_EQ(b->reason, "internal address reached by a redirect from a public one");
    EXPECT_TRUE(net.dialled.empty()) << next;
  }

  // Internal to internal stays allowed; public after internal too.
  Context ctx = chainContext();
  // The order matters: the public host comes last, since an internal hop after it would be
  // refused.
  ASSERT_TRUE(g.dialContext(ctx, "tcp", "internal.test:80").ok());
  ASSERT_TRUE(g.dialContext(ctx, "tcp", "127.0.0.1:80").ok());
  ASSERT_TRUE(g.dialContext(ctx, "tcp", "public.test:80").ok());
}

TEST(GuardTest, AllowedHostsSkipEveryCheck) {
  FakeNet net;
  // The fake table is case-sensitive, so the name is entered twice and resolves whether the guard
  // looks it up as given or in lower case. The allow list uses a third spelling, which makes the
  // match case-insensitive.
  net.names["Metadata.Internal"] = {"169.254.169.254"};
  net.names["metadata.internal"] = {"169.254.169.254"};
  net.names["public.test"] = {"93.184.216.34"};
  Guard g = net.guard({"METADATA.internal"});
  Context ctx = chainContext();
  // Going public first means the allowed host must get past the redirect rule as well as the
  // link-local one.
  ASSERT_TRUE(g.dialContext(ctx, "tcp", "public.test:80").ok());
  ASSERT_TRUE(g.dialContext(ctx, "tcp", "Metadata.Internal:80").ok());
  EXPECT_EQ(net.dialled.back(), "169.254.169.254:80");
  // Permission belongs to the host name: the same address, dialled a moment ago through that name,
  // is refused when given as a literal.
  EXPECT_FALSE(g.dialContext(ctx, "tcp", "169.254.169.254:80").ok()) << "the address itself is not allowed";
}

TEST(GuardTest, LookupFailuresAndDialFailures) {
  FakeNet net;
  // A lookup that succeeds with no addresses must still be an error, with its own message.
  net.names["empty.test"] = {};
  net.names["down.test"] = {"93.184.216.34", "2606:2800:220:1::1"};
  net.refusing = {"93.184.216.34:80", "[2606:2800:220:1::1]:80"};
  Guard g = net.guard();
  auto none = g.dialContext(chainContext(), "tcp", "empty.test:80");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "host empty.test did not resolve");
  EXPECT_FALSE(g.dialContext(chainContext(), "tcp", "unknown.test:80").ok());
  auto down = g.dialContext(chainContext(), "tcp", "down.test:80");
  ASSERT_FALSE(down.ok());
  // When every address fails, the error has to name each one, not just the last tried; the IPv6
  // address is bracketed to keep its port apart.
  EXPECT_NE(down.error().message().find("93.184.216.34:80"), std::string::npos);
  EXPECT_NE(down.error().message().find("[2606:2800:220:1::1]:80"), std::string::npos);
  // A target without a port is an error, not given a default.
  EXPECT_FALSE(g.dialContext(chainContext(), "tcp", "noport.test").ok());
}

TEST(GuardTest, ProxiedTargets) {
  FakeNet net;
  net.names["metadata.test"] = {"169.254.169.254"};
  net.names["internal.test"] = {"10.1.1.1"};
  Guard g = net.guard({"allowed.test"});
  // checkProxied takes a bare host and returns an empty value when the host may be reached. The
  // guard still resolves the name itself, so a blocked address is caught although no dial is made.
  EXPECT_TRUE(as<BlockedError>(g.checkProxied(chainContext(), "metadata.test")));
  // An internal answer is accepted here because each call starts its own chain.
  EXPECT_FALSE(g.checkProxied(chainContext(), "internal.test"));
  EXPECT_FALSE(g.checkProxied(chainContext(), "allowed.test"));
  // A name only the proxy can resolve counts as public: an internal hop after it is refused.
  Context ctx = chainContext();
  // The fake resolver does not know this name. dialContext fails on that, but here the host passes
  // and the chain is marked, which the next check relies on.
  EXPECT_FALSE(g.checkProxied(ctx, "only-the-proxy-knows.test"));
  EXPECT_TRUE(as<BlockedError>(g.checkProxied(ctx, "internal.test")));
}

}  // namespace
}  // namespace kivo::discover
