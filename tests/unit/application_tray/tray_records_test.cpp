/*
 * Pins the exact JSON of the launch mode and the sign-out result by comparing whole strings, so a
 * renamed key or a changed key order fails.
 */
#include <gtest/gtest.h>

#include "application/tray/launch_mode.h"
#include "application/tray/sign_out_result.h"

namespace nuvari {
namespace {

TEST(TrayRecords, LaunchModeJson) {
  EXPECT_EQ(write_json(serialize_launch_mode(LaunchMode::tray())), R"({"mode":"tray"})");
  EXPECT_EQ(write_json(serialize_launch_mode(LaunchMode::personal_unsupported("https://nuvari.example/download"))),
            R"({"mode":"personalUnsupported","downloadUrl":"https://nuvari.example/download"})");
}

TEST(TrayRecords, SignOutResultJson) {
  EXPECT_EQ(write_json(serialize_sign_out_result({})), R"({"revertFailures":[]})");
  SignOutResult result{{{"codex", "書き込めません"}, {"all", "x"}}};
  EXPECT_EQ(write_json(serialize_sign_out_result(result)),
            R"({"revertFailures":[{"tool":"codex","message":"書き込めません"},{"tool":"all","message":"x"}]})");
}

}  // namespace
}  // namespace nuvari
