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

/**
 * What a player sees broken in the page as it stands now, one line per fault; empty when it is whole:
 * - a control outside the window, cut by a box around it that clips, or under another element (a
 *   click aimed at its middle or near one of its edges lands elsewhere);
 * - two controls over one another;
 * - a label cut or wider than its control, an icon outside its control;
 * - a text cut short with "…";
 * - a word of four letters or more split across two lines. A path, and a run of more than
 *   `LongRun` characters without a blank (an address, a server's text), may break anywhere.
 * Scrolls each control into view as a player would, and puts every scroll position back after.
 */
export function layoutFaults(root = document.body) {
  const LongRun = 30;
  const Slack = 0.5;
  const name = (n) => {
    if (!n) return "nothing";
    const label = (n.getAttribute?.("aria-label") || n.textContent || "").trim().replace(/\s+/g, " ").slice(0, 24);
    return `${n.tagName.toLowerCase()}${n.dataset?.testid ? `[${n.dataset.testid}]` : ""}${label ? ` "${label}"` : ""}`;
  };
  const box = (r) => `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
  const within = (r, c) => r.left >= c.left - Slack && r.right <= c.right + Slack && r.top >= c.top - Slack && r.bottom <= c.bottom + Slack;
  const clips = (n) => {
    const s = getComputedStyle(n);
    return s.overflowX !== "visible" || s.overflowY !== "visible";
  };
  const drawn = (n) => {
    const r = n.getBoundingClientRect();
    return getComputedStyle(n).visibility === "visible" && r.width > 1 && r.height > 1;
  };
  const forPlayers = (n) => !n.closest("[aria-hidden=true]") && drawn(n);
  // The part of a box that the window and the boxes around it that clip leave in sight.
  const inSight = (n) => {
    const r = n.getBoundingClientRect();
    let [left, top, right, bottom] = [Math.max(0, r.left), Math.max(0, r.top), Math.min(innerWidth, r.right), Math.min(innerHeight, r.bottom)];
    for (let a = n.parentElement; a; a = a.parentElement) {
      if (!clips(a)) continue;
      const c = a.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, c.left), Math.max(top, c.top), Math.min(right, c.right), Math.min(bottom, c.bottom)];
    }
    return { left, top, right, bottom };
  };
  const found = [];

  const Controls = [
    "button, a[href], input, select, textarea",
    "[role=button], [role=combobox], [role=checkbox], [role=switch], [role=option], [role=menuitem], [role=tab]",
  ].join(", ");
  const all = [...root.querySelectorAll(Controls)].filter(forPlayers);
  // A control inside another (the field inside the folder box) is a part of it.
  const controls = all.filter((n) => !all.some((outer) => outer !== n && outer.contains(n)));

  // Controls over one another, as far as each is in sight.
  const sights = controls.map((n) => [n, inSight(n)]).filter(([, s]) => s.right - s.left > 1 && s.bottom - s.top > 1);
  for (let i = 0; i < sights.length; i++)
    for (let j = i + 1; j < sights.length; j++) {
      const [[a, sa], [b, sb]] = [sights[i], sights[j]];
      const w = Math.min(sa.right, sb.right) - Math.max(sa.left, sb.left);
      const h = Math.min(sa.bottom, sb.bottom) - Math.max(sa.top, sb.top);
      if (w > 1 && h > 1) found.push(`${name(a)} and ${name(b)} lie over one another (${Math.round(w)}x${Math.round(h)} px)`);
    }

  const scrollers = [document.scrollingElement, ...root.querySelectorAll("*")]
    .filter((n) => n && (n.scrollHeight > n.clientHeight || n.scrollWidth > n.clientWidth))
    .map((n) => [n, n.scrollTop, n.scrollLeft]);
  for (const control of controls) {
    control.scrollIntoView({ block: "nearest", inline: "nearest" });
    const r = control.getBoundingClientRect();
    const what = `${name(control)} (${box(r)})`;
    if (r.left < -Slack || r.top < -Slack || r.right > innerWidth + Slack || r.bottom > innerHeight + Slack)
      found.push(`${what} lies outside the ${innerWidth}x${innerHeight} window`);
    for (let a = control.parentElement; a; a = a.parentElement)
      if (clips(a) && !within(r, a.getBoundingClientRect())) found.push(`${what} is cut by ${name(a)} (${box(a.getBoundingClientRect())})`);
    // Its middle and a point near each edge: a neighbour over a part of it takes the clicks there. (A
    // control that lets clicks through to what lies below takes none anyway.)
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    const inset = Math.min(4, r.width / 4, r.height / 4);
    const points =
      getComputedStyle(control).pointerEvents === "none"
        ? []
        : [[x, y], [r.left + inset, y], [r.right - inset, y], [x, r.top + inset], [x, r.bottom - inset]];
    for (const [px, py] of points) {
      const hit = document.elementFromPoint(px, py);
      if (hit && (hit === control || control.contains(hit) || (hit.htmlFor && hit.htmlFor === control.id))) continue;
      found.push(`${what} lies under ${name(hit)} at ${Math.round(px)},${Math.round(py)}`);
      break;
    }
    // Its label and icons stay inside it, uncut.
    for (const part of [control, ...control.querySelectorAll("*")]) {
      if (part.tagName === "INPUT" || !drawn(part)) continue;
      if (clips(part) && part.scrollWidth > part.clientWidth + 1)
        found.push(`${what}: ${name(part)} is cut (${part.scrollWidth} px wide in ${part.clientWidth})`);
      if (part instanceof SVGSVGElement && !within(part.getBoundingClientRect(), r))
        found.push(`${what}: its icon lies outside it (${box(part.getBoundingClientRect())})`);
    }
    const labels = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
    for (let t = labels.nextNode(); t; t = labels.nextNode()) {
      if (!t.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      const out = [...range.getClientRects()].find((line) => line.width > 0 && !within(line, r));
      if (out) found.push(`${what}: its label "${t.textContent.trim().slice(0, 30)}" runs out of it (${box(out)})`);
    }
  }
  for (const [n, top, left] of scrollers) [n.scrollTop, n.scrollLeft] = [top, left];

  // Texts cut short, and words split across lines.
  for (const n of root.querySelectorAll("*"))
    if (n.tagName !== "INPUT" && drawn(n) && getComputedStyle(n).textOverflow === "ellipsis" && n.scrollWidth > n.clientWidth + 1)
      found.push(`${name(n)} is cut short (${n.scrollWidth} px wide in ${n.clientWidth})`);
  const texts = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = texts.nextNode(); t; t = texts.nextNode()) {
    if (!t.textContent.trim() || !t.parentElement || !drawn(t.parentElement)) continue;
    for (const token of t.textContent.matchAll(/\S+/g)) {
      if (/[/\\]/.test(token[0]) || token[0].length > LongRun) continue;
      for (const word of token[0].matchAll(/[\p{L}\p{M}\p{N}]{4,}/gu)) {
        const range = document.createRange();
        range.setStart(t, token.index + word.index);
        range.setEnd(t, token.index + word.index + word[0].length);
        const rects = [...range.getClientRects()].filter((line) => line.width > 0);
        const lines = rects.filter((line, k) => !rects.slice(0, k).some((other) => Math.abs(other.top - line.top) < line.height / 2));
        if (lines.length > 1) found.push(`"${word[0]}" is split across ${lines.length} lines in ${name(t.parentElement)}`);
      }
    }
  }
  return found;
}
