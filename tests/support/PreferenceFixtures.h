#pragma once
// Settings files as the monitor's preference panes write them, shared by the
// panes' tests (the pane must write exactly this) and the daemon's tests (the
// daemon must read exactly this), so the two sides cannot drift apart.

namespace tarsel::test {

// The daemon preferences after the bandwidth pane switched two values on and
// set 30 % while the computer is in use and 80 % while it is not; the one
// value stays 60 and a member of the daemon's own stays as it was.
inline constexpr const char* kPaneDaemonPreferences =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>BandwidthThrottleAutoPauseKey</key>\n\t<integer>30</integer>\n"
    "\t<key>BandwidthThrottleForIdleKey</key>\n\t<integer>80</integer>\n"
    "\t<key>BandwidthThrottleKey</key>\n\t<integer>60</integer>\n"
    "\t<key>EnableBandwidthThrottleKey</key>\n\t<true/>\n"
    "\t<key>ShowProgressForScheduledJob</key>\n\t<true/>\n"
    "</dict>\n</plist>\n";

// The proxy settings after the proxy window saved a proxy entered by hand
// with user "proxyuser" and password "s3cr&t" (stored scrambled).
inline constexpr const char* kPaneProxyAddress = "proxy.example.net";
inline constexpr const char* kPaneProxyPort = "3128";
inline constexpr const char* kPaneProxyUser = "proxyuser";
inline constexpr const char* kPaneProxyPassword = "s3cr&t";
inline constexpr const char* kPaneProxySettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>ProxyAddress</key>\n\t<string>proxy.example.net</string>\n"
    "\t<key>ProxyAuthEnable</key>\n\t<integer>1</integer>\n"
    "\t<key>ProxyEnable</key>\n\t<integer>1</integer>\n"
    "\t<key>ProxyPassword</key>\n\t<string>\u00e6f\u00c6\u00e4L\u00e8</string>\n"
    "\t<key>ProxyPort</key>\n\t<string>3128</string>\n"
    "\t<key>ProxyUserName</key>\n\t<string>proxyuser</string>\n"
    "</dict>\n</plist>\n";

}  // namespace tarsel::test
