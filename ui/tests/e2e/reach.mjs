// What keeps a player from a control or from reading a text, as functions that run inside the page.
// They hold no reference outside themselves, so that a test hands them to any browser: Playwright
// evaluates them, the launcher's end-to-end tests send their text through WebDriver.

/**
 * What keeps a click from `node`: outside the window, cut by a box around it that clips, or under
 * another element at its centre. Scrolls it into view first, as a player would. Empty when a click
 * reaches it.
 */
export function obstacles(node) {
  const name = (n) =>
    !n ? "nothing" : `${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : ""}${n.dataset?.testid ? `[${n.dataset.testid}]` : ""}`;
  node.scrollIntoView({ block: "nearest", inline: "nearest" });
  const r = node.getBoundingClientRect();
  const where = `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
  const found = [];
  if (r.width < 1 || r.height < 1) found.push(`no size (${where})`);
  if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
    found.push(`outside the ${innerWidth}x${innerHeight} window (${where})`);
  for (let n = node.parentElement; n; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const c = n.getBoundingClientRect();
    if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5)
      found.push(`cut by ${name(n)} (${where})`);
  }
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !(hit === node || node.contains(hit) || (hit.htmlFor && hit.htmlFor === node.id)))
    found.push(`under ${name(hit)} (${where})`);
  return found;
}

/**
 * What of a box's text (a dialog's, a toast's) runs out of it sideways, and whether the box lies
 * outside the window: a text that breaks nowhere pushes its box, and the buttons below it, out of
 * sight. Empty when every line stays inside.
 */
export function overflow(box) {
  const b = box.getBoundingClientRect();
  const found = [];
  if (b.left < -0.5 || b.top < -0.5 || b.right > innerWidth + 0.5 || b.bottom > innerHeight + 0.5)
    found.push(
      `the box lies outside the ${innerWidth}x${innerHeight} window (${Math.round(b.left)},${Math.round(b.top)} to ${Math.round(b.right)},${Math.round(b.bottom)})`,
    );
  const texts = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let t = texts.nextNode(); t; t = texts.nextNode()) {
    if (!t.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    const out = [...range.getClientRects()].find((r) => r.left < b.left - 0.5 || r.right > b.right + 0.5);
    if (out)
      found.push(`"${t.textContent.slice(0, 30)}..." runs to ${Math.round(out.right)} in a box from ${Math.round(b.left)} to ${Math.round(b.right)}`);
  }
  for (const node of [box, ...box.querySelectorAll("*")])
    if (node.scrollWidth > node.clientWidth + 1 && getComputedStyle(node).overflowX !== "visible")
      found.push(`${node.tagName.toLowerCase()} scrolls sideways (${node.scrollWidth} in ${node.clientWidth})`);
  return found;
}

/** A path of exactly `length` characters below `base` whose folder names hold no blank (each well under 255 bytes). */
export function unbrokenPath(length, base = "/home/player") {
  let path = base;
  for (let n = 1; path.length < length; n++) path += `/QuillMarGameLibrary${n}_ZerithLegacyInstallationFolder`;
  return path.slice(0, length);
}

/**
 * Whether a text field shows its whole value: the value's width as the field draws it, against the
 * room inside the field. (An input's scrollWidth does not grow past its box, and a value wider by a
 * fraction of a pixel gets an ellipsis at its end.)
 */
export function fieldShowsItsValue(input) {
  const style = getComputedStyle(input);
  const probe = document.createElement("span");
  probe.style.cssText = "position: absolute; visibility: hidden; white-space: pre";
  probe.style.font = style.font;
  probe.style.letterSpacing = style.letterSpacing;
  probe.textContent = input.value;
  document.body.append(probe);
  const width = probe.getBoundingClientRect().width;
  probe.remove();
  return width <= input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
}
