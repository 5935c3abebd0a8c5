#include "group/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group/api.h"
#include "group/websocket.h"

namespace tamsell::group {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ServerAddress, OnlyHttpsLeavesTheHomeNetwork) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://crew.example.workers.dev", true},
      {"HTTPS://Crew.Example:8443/base/", true},
      {"https://203.0.113.9", true},
      {"https://[2001:db8::1]:443", true},
      // Plain http on this computer and the home network.
      {"http://127.0.0.1:8787", true},
      {"http://127.8.9.10", true},
      {"http://localhost:8787/", true},
      {"HTTP://LOCALHOST", true},
      {"http://tamsell.tamsell-0a1b2c.workers.localhost:8123", true},  // names under localhost
      {"http://[::1]:8787", true},
      {"http://10.0.0.5", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://192.168.1.20:8787", true},
      {"http://169.254.10.1", true},
      {"http://[fd12:3456::1]", true},
      {"http://[fe80::1]", true},
      {"http://[::ffff:192.168.1.2]", true},
      {"http://nas:8787", true},
      {"http://nas-2", true},
      {"http://printer.local", true},
      {"http://10.1", true},        // 10.0.0.1 in a short form
      {"http://0x7f000001", true},  // 127.0.0.1 in hex
      // Plain http anywhere else.
      {"http://crew.example.com", false},
      {"http://203.0.113.9", false},
      {"http://172.32.0.1", false},
      {"http://172.15.255.255", false},
      {"http://192.169.0.1", false},
      {"http://100.64.0.1", false},
      {"http://0.0.0.0", false},
      {"http://[2001:db8::1]", false},
      {"http://[::ffff:8.8.8.8]", false},
      {"http://134744072", false},  // 8.8.8.8 as one number
      {"http://0x08080808", false},
      {"http://99999999999", false},
      {"http://nas.lan", false},
      {"http://localhost.example.com", false},
      {"http://evil-localhost", true},  // one label
      {"http://a.evillocalhost", false},
      {"http://local", true},  // a single label like any other
      {"http://evil.local.example.com", false},
      {"http://.local", false},
      {"http://nas.", false},
      {"http://n%61s", false},
      // Not an address Tamsell sends a token to at all.
      {"ftp://crew.example.com", false},
      {"file:///etc/passwd", false},
      {"ws://127.0.0.1:8787", false},
      {"crew.example.com", false},
      {"https://", false},
      {"https://:443/", false},
      {"https://ann@crew.example.com", false},
      {"https://ann:pw@crew.example.com", false},
      {"http://ann@127.0.0.1", false},
      {"https://crew.example.com:0", false},
      {"https://crew.example.com:99999", false},
      {"https://[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(checkServerAddress(c.url)), c.accepted) << c.url;
}

TEST(ServerAddress, RefusalsSayWhy) {
  EXPECT_EQ(checkServerAddress("http://crew.example.com:8787").error().message,
            "Tamsell only talks to a group's server over https, so that the group's token isn't sent in the clear; "
            "http://crew.example.com:8787 is only accepted for a server on this computer or your home network");
  EXPECT_EQ(checkServerAddress("ftp://crew.example.com").error().message,
            "the address ftp://crew.example.com can't be used: Tamsell talks to a group's server only over https (or "
            "http on this computer or your home network)");
  // A password in the address never reaches the sentence.
  auto pw = checkServerAddress("https://ann:hunter2@crew.example.com");
  ASSERT_FALSE(pw);
  EXPECT_THAT(pw.error().message, HasSubstr("user name or password"));
  EXPECT_THAT(pw.error().message, Not(HasSubstr("hunter2")));
}

// The API and the live socket refuse such an address before anything is sent.
TEST(ServerAddress, NothingIsSentToARefusedAddress) {
  auto hello = API("http://crew.example.com", "T").hello();
  ASSERT_FALSE(hello);
  EXPECT_THAT(hello.error().message, HasSubstr("isn't sent in the clear"));
  EXPECT_THAT(API("https://ann@crew.example.com", "T").hello().error().message, HasSubstr("user name"));
  auto ws = WebSocket::open("ws://crew.example.com/api/live", WebSocketOptions{});
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().message, HasSubstr("home network"));
}

}  // namespace
}  // namespace tamsell::group
