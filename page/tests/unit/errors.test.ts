import { describe, expect, it } from "vitest";
import { AuthRequiredError, describeError, invokeWithAuthCheck } from "../../src/api/errors";
import { installFakeBridge } from "./fakeBridge";

describe("describeError", () => {
  class CustomError extends Error {}
  it.each([
    ["an error gives its message", new Error("boom"), "boom"],
    ["a subclass gives its message", new CustomError("custom"), "custom"],
    ["an empty message stays empty", new Error(""), ""],
    ["a text gives itself", "管理サーバーのURLが不正です", "管理サーバーのURLが不正です"],
    ["an empty text gives itself", "", ""],
    ["a number gives the fallback", 42, "fallback"],
    ["null gives the fallback", null, "fallback"],
    ["undefined gives the fallback", undefined, "fallback"],
    ["a plain object with a message gives the fallback", { message: "x" }, "fallback"],
  ])("%s", (_name, failure, text) => {
    expect(describeError(failure, "fallback")).toBe(text);
  });
});

describe("AuthRequiredError", () => {
  it("has its name, code and message", () => {
    const error = new AuthRequiredError();
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe("AuthRequiredError");
    expect(error.code).toBe("AUTH_REQUIRED");
    expect(error.message).toBe("認証セッションがありません。再ログインしてください。");
  });
});

describe("invokeWithAuthCheck", () => {
  it("resolves with the command's value", async () => {
    const bridge = installFakeBridge({ auth_get_profile: () => ({ value: { name: "A" } }) });
    await expect(invokeWithAuthCheck("auth_get_profile")).resolves.toEqual({ name: "A" });
    expect(bridge.calls).toEqual([{ cmd: "auth_get_profile", args: {} }]);
  });

  it.each([
    ["the agent's AUTH_REQUIRED message", "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。"],
    ["AUTH_REQUIRED anywhere in the text", "refresh failed: AUTH_REQUIRED"],
    ["the Japanese message alone", "認証セッションがありません。再ログインしてください。"],
    ["the error's name", "AuthRequiredError"],
  ])("turns %s into AuthRequiredError", async (_name, message) => {
    installFakeBridge({ auth_get_profile: () => ({ error: message }) });
    await expect(invokeWithAuthCheck("auth_get_profile")).rejects.toBeInstanceOf(AuthRequiredError);
  });

  it("turns an error object whose message names it into AuthRequiredError", async () => {
    window.webkit = {
      messageHandlers: {
        nuvari: {
          postMessage: async () => {
            throw new Error("AUTH_REQUIRED");
          },
        },
      },
    };
    await expect(invokeWithAuthCheck("auth_get_profile")).rejects.toBeInstanceOf(AuthRequiredError);
  });

  it.each([
    ["another text", "トークン取得に失敗しました（500）"],
    ["lower case", "auth_required"],
  ])("passes %s through unchanged", async (_name, message) => {
    installFakeBridge({ auth_get_profile: () => ({ error: message }) });
    await expect(invokeWithAuthCheck("auth_get_profile")).rejects.toBe(message);
  });
});
