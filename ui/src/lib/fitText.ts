// Long texts in narrow fields: cut in the middle, so that the start and the end stay readable.

export const Ellipsis = "…";

/**
 * The longest form of `text` that `fits`: its start, "…" and its end, the end keeping the odd
 * character. The whole text when it fits; "…" alone when nothing else does.
 */
export function cutInMiddle(text: string, fits: (candidate: string) => boolean): string {
  if (fits(text)) return text;
  const chars = Array.from(text); // whole code points: never half of a character pair
  const candidate = (kept: number) =>
    chars.slice(0, Math.floor(kept / 2)).join("") + Ellipsis + chars.slice(chars.length - Math.ceil(kept / 2)).join("");
  let low = 0;
  let high = chars.length - 1;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (fits(candidate(mid))) low = mid;
    else high = mid - 1;
  }
  return candidate(low);
}

let canvas: HTMLCanvasElement | undefined;
const FieldSlackPx = 2;

/** `text` cut in the middle to the width of the text field, in the field's own font. */
export function fitToField(field: HTMLInputElement, text: string): string {
  const style = getComputedStyle(field);
  const width = field.clientWidth - parseFloat(style.paddingLeft || "0") - parseFloat(style.paddingRight || "0");
  canvas ??= document.createElement("canvas");
  const context = canvas.getContext("2d");
  if (!context || !(width > 0)) return text;
  context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  // The canvas and the field lay text out a fraction of a pixel apart; a text that fits only by that
  // fraction gets the field's own "…" at its end, which cuts the game's folder the cut keeps.
  return cutInMiddle(text, (candidate) => context.measureText(candidate).width + FieldSlackPx <= width);
}
