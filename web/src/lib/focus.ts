// Focus rings inside the scrolling panels. The browser brings a focused text
// field only as far into sight as its caret, so the field's lower edge and
// its ring stay cut at the panel's edge; the panels' scroll padding leaves
// room for the ring once the whole control is scrolled into sight.
export function revealFocusRing(event: FocusEvent) {
  const target = event.target;
  if (target instanceof Element && target.matches(":focus-visible")) {
    target.scrollIntoView({ block: "nearest", inline: "nearest" });
  }
}
