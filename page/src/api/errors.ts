import { invoke } from "../bridge/bridge";

const AUTH_REQUIRED_MESSAGE = "認証セッションがありません。再ログインしてください。";

// The page's error for a lost sign-in session.
export class AuthRequiredError extends Error {
  readonly code = "AUTH_REQUIRED";

  constructor() {
    super(AUTH_REQUIRED_MESSAGE);
    this.name = "AuthRequiredError";
  }
}

// The page's error-text rule: an error gives its message (even an empty one), a text gives itself,
// anything else the caller's fixed fallback.
export function describeError(failure: unknown, fallback: string): string {
  if (failure instanceof Error) {
    return failure.message;
  }
  if (typeof failure === "string") {
    return failure;
  }
  return fallback;
}

function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

export async function invokeWithAuthCheck<T>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (failure) {
    const text = failureText(failure);
    if (
      text.includes("AUTH_REQUIRED") ||
      text.includes(AUTH_REQUIRED_MESSAGE) ||
      text.includes("AuthRequiredError")
    ) {
      throw new AuthRequiredError();
    }
    throw failure;
  }
}
