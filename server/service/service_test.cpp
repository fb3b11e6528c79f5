/*
 * Tests the parts of the service code that only build text and argument lists, so no launchctl
 * runs and no file is written. ServiceSpec::make is checked through the arguments it gives for
 * default, full and single options, and launchd::plist by comparing the whole text.
 */
#include "server/service/service.hpp"

#include <gtest/gtest.h>

#include "server/update/platform_macos.hpp"

namespace service_test {

using Args = std::vector<std::string>;

TEST(ServiceSpec, OnlyOptionsThatDifferFromTheirDefaults) {
  config::RunArgs defaults;
  // Default run options leave only run and --config after the program.
  auto plain = service::ServiceSpec::make("/A/V.app/Contents/MacOS/vantrel-core", defaults, "/h/.cncrc", std::nullopt);
  EXPECT_EQ(plain.command_line(), (Args{"/A/V.app/Contents/MacOS/vantrel-core", "run", "--config", "/h/.cncrc"}));

  config::RunArgs all;
  all.port = 8443;
  all.host = "127.0.0.1";
  all.controller = "Grbl";
  all.watch_directory = "/w";
  all.driver = "/d/vantrel-driver";
  all.machine = config::MachineMode::driver;
  all.no_discovery = true;
  all.tls = true;
  all.pairing_at_boot = true;
  all.update_url = "http://127.0.0.1:9";
  // These two are set but have no place in the expected list: make does not carry them into the
  // agent.
  all.verbose = 2;
  all.reset_pairing = true;
  auto full = service::ServiceSpec::make("/p", all, "/c", std::filesystem::path("/l.log"));
  // The order counts, as the vectors are compared item by item.
  EXPECT_EQ(full.args, (Args{"run", "--config", "/c", "--port", "8443", "--host", "127.0.0.1", "--controller", "Grbl",
                             "--watch-directory", "/w", "--driver", "/d/vantrel-driver", "--machine", "driver",
                             "--no-discovery", "--tls", "--pairing-at-boot", "--update-url", "http://127.0.0.1:9",
                             "--log-file", "/l.log"}));
  config::RunArgs no_tls;
  no_tls.no_tls = true;
  // Set by hand to the default, which make cannot tell from a port never given, so no --port is
  // expected.
  no_tls.port = 8000;
  EXPECT_EQ(service::ServiceSpec::make("/p", no_tls, "/c", std::nullopt).args,
            (Args{"run", "--config", "/c", "--no-tls"}));
}

TEST(ServicePlist, TheAgentsPropertyList) {
  // Quotes stay, since the text goes between tags and not into an attribute.
  EXPECT_EQ(service::launchd::escape(R"(a&b<c>"d')"), R"(a&amp;b&lt;c&gt;"d')");
  // The "&" and the angle brackets check that plist escapes the program as well as the arguments.
  service::ServiceSpec spec{"/A & B/vantrel-core", {"run", "--config", "/h/<x>.cncrc"}};
  const std::string label(update::platform_macos::kServiceLabel);
  EXPECT_EQ(service::launchd::plist(spec, "/h/Library/Logs/Vantrel/server.log", true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>" + label + "</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/A &amp; B/vantrel-core</string>\n"
            "        <string>run</string>\n"
            "        <string>--config</string>\n"
            "        <string>/h/&lt;x&gt;.cncrc</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "        <key>SuccessfulExit</key>\n"
            "        <false/>\n"
            "    </dict>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/h/Library/Logs/Vantrel/server.log</string>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/h/Library/Logs/Vantrel/server.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  const auto quiet = service::launchd::plist(spec, "/l", false);
  // Searching for both keys in one string shows that nothing stands between RunAtLoad and the log
  // paths when start at login is off.
  EXPECT_NE(quiet.find("    <key>RunAtLoad</key>\n    <false/>\n    <key>StandardErrorPath</key>"), std::string::npos);
  EXPECT_EQ(quiet.find("KeepAlive"), std::string::npos);
  EXPECT_EQ(service::launchd::plist_args("/p.plist", {"-remove", "KeepAlive"}), (Args{"-remove", "KeepAlive", "/p.plist"}));
}

}  // namespace service_test
