#pragma once

namespace nuvari {

// Configuration profiles for Claude Desktop exist only on macOS: the command always answers this.
inline constexpr const char* kCoworkProfileMacOnly = "構成プロファイルを入れられるのは macOS だけです";

}  // namespace nuvari
