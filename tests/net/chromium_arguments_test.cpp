/*
 * Checks the command line that chromium_arguments builds, without starting a browser. The same
 * options are turned into arguments twice, for an ordinary user and for root, and the resulting
 * list is searched for required and forbidden flags.
 */
#include "net/chromium_process.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallywick::net {
namespace {

// Matches the whole argument, value included, so a flag with a different value counts as missing.
bool has(std::vector<std::string> const& args, std::string const& flag)
{
    return std::find(args.begin(), args.end(), flag) != args.end();
}

TEST(ChromiumArgumentsTest, EveryWayOutPointsAtTheSinkAndTheSandboxStaysUnlessRoot)
{
    ChromiumLaunchOptions options;
    options.executable = "/usr/bin/chromium";
    options.proxy_sink_port = 4321;
    for (bool root : { false, true }) {
        auto args = chromium_arguments(options, "/tmp/profile-x", root);
        EXPECT_EQ(args.front(), "/usr/bin/chromium");
        for (auto flag : { "--headless", "--remote-debugging-pipe", "--user-data-dir=/tmp/profile-x", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
                 "--no-pings", "--proxy-server=http://127.0.0.1:4321", "--proxy-bypass-list=<-loopback>",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--force-webrtc-ip-handling-policy=disable_non_proxied_udp" })
            EXPECT_TRUE(has(args, flag)) << flag;
        // Comparing with root checks both directions: present for root, absent otherwise.
        EXPECT_EQ(has(args, "--no-sandbox"), root);
        // Prefixes are compared here so that a forbidden flag is caught whatever value follows it.
        for (auto const& arg : args)
            EXPECT_FALSE(arg.starts_with("--disable-web-security") || arg.starts_with("--remote-debugging-port")) << arg;
    }
}

}
}
