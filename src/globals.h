// Process-wide texts and values shared by more than one part of the client.
//
// The constant texts need no construction, so they are usable from any static
// initialiser. The one changing value, the schema version, is empty until the
// run function has loaded a schema.
#pragma once

#include <string>

namespace cli {

// Schema versions that compare below this text (byte by byte) need the simple
// listing of the show actions.
inline constexpr char versionThreshold[] = "3.5";

// The schema's "info" "version" text; set once by the run function after the
// model is built, empty before (and for runs that never load a schema).
extern std::string schemaVersion;

// The pieces of the login banner request, in the order they are joined:
// path, instance suffix, query prefix, text member, ",", switch member.
inline constexpr char loginBannerPath[] = "/api/rest/login_banner";
inline constexpr char loginBannerInstance[] = "/0";
inline constexpr char loginBannerQuery[] = "?select=";
inline constexpr char loginBannerTextMember[] = "banner_text";
inline constexpr char loginBannerEnabledMember[] = "is_enabled";

}  // namespace cli
