// The product's mark: a violet square behind a near-black one carrying the initial "N".
export function ProductMark({ size = 12 }: { size?: number }) {
  return (
    <svg
      className="product-mark"
      width={size}
      height={Math.round((size * 193) / 184)}
      viewBox="0 0 184 193"
      fill="none"
      aria-hidden="true"
      focusable="false"
    >
      <rect x="12" y="21" width="172" height="172" fill="#874FFF" />
      <rect x="0" y="10" width="172" height="172" fill="#1E1E1E" />
      <path d="M48 143V50h20l36 60V50h20v93h-20L68 83v60z" fill="#FFFFFF" />
    </svg>
  );
}
