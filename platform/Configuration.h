#pragma once
// Deployment values of this build, each defined once, with the run-time
// override where a deployment or a test needs to move one.
//
// The portal: a built-in host, replaced whole (scheme, host and port) by
// $VEL_PORTAL_URL, for example "http://127.0.0.1:8080", so that tests and
// local runs talk to a portal on loopback. The variable is read by the client
// (the service account) from its own environment only.
#include <string>

namespace platform {

// The build stamp sent with every poll and written into the settings.
inline constexpr char kBuildStamp[] = "28082009";
inline constexpr char16_t kBuildStampWide[] = u"28082009";

inline constexpr char kDefaultPortalHost[] = "portal.velmora.invalid";
inline constexpr char kPortalUrlVariable[] = "VEL_PORTAL_URL";

// $VEL_PORTAL_URL without trailing "/", or empty when it is unset.
std::string portalUrlOverride();
// The portal's base address, scheme included, without a trailing "/":
// the override, or "http://" and the built-in host.
std::string portalAddress();
// The host name shown to people (the warning tip): the override's host and
// port, or the built-in host.
std::string portalHostName();

}  // namespace platform
