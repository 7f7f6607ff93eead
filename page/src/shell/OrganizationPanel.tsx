import { ignoreFailure, trayClient } from "../api/clients";
import { SignedInScreen } from "../signedin/SignedInScreen";
import { SignInScreen } from "../signin/SignInScreen";
import { Spinner } from "../widgets/Spinner";
import { usePanelController } from "./usePanelController";

const quit = () => ignoreFailure(trayClient.quit());

export function OrganizationPanel() {
  const controller = usePanelController();
  const { data, actions, signIn } = controller;

  switch (data.phase) {
    case "loading":
      return (
        <div className="loading-box" role="status" aria-label="読み込み中">
          <Spinner />
        </div>
      );
    case "signedOut":
      return (
        <SignInScreen
          phase={signIn.phase}
          message={signIn.phase === "failed" ? signIn.message : undefined}
          userCanQuit
          connectionTarget={controller.connectionTarget}
          isChangingTarget={controller.isChangingTarget}
          codeEntry={controller.codeEntry}
          onChangeTarget={actions.beginChangeTarget}
          onCancelChangeTarget={actions.cancelChangeTarget}
          onSubmitCode={(code) => void actions.connectWithCode(code)}
          onSignIn={() => void actions.startSignIn()}
          onCancel={() => void actions.cancelSignIn()}
          onQuit={quit}
        />
      );
    case "signedIn":
      return (
        <SignedInScreen
          data={data}
          appVersion={controller.appVersion}
          onSignedOut={() => void actions.refreshPanel()}
        />
      );
  }
}
