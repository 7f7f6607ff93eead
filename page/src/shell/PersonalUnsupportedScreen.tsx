import { FooterBar } from "../widgets/FooterBar";
import { ProductMark } from "../widgets/ProductMark";
import { PushButton } from "../widgets/PushButton";
import { TextButton } from "../widgets/TextButton";

interface PersonalUnsupportedScreenProps {
  onOpenDownload: () => void;
  onQuit: () => void;
}

export function PersonalUnsupportedScreen({ onOpenDownload, onQuit }: PersonalUnsupportedScreenProps) {
  return (
    <div role="alertdialog" aria-labelledby="personal-title" aria-describedby="personal-body">
      <div className="screen-intro">
        <ProductMark size={36} />
        <h1 id="personal-title" className="screen-title">
          この版は個人向けには対応していません
        </h1>
        <p id="personal-body" className="screen-explanation personal-body">
          この版は組織向けです。個人で使うときは、前の版を入れ直してください。これまでの記録はそのまま残っています
        </p>
        <PushButton tone="primary" className="personal-download" onClick={onOpenDownload}>
          前の版を入手する ↗
        </PushButton>
      </div>
      <FooterBar>
        <TextButton onClick={onQuit}>終了</TextButton>
      </FooterBar>
    </div>
  );
}
