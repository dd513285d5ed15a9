import { nextTick, watch } from "vue";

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

// Focus that a dialog or an action took goes back to the control that had
// it. That control is often disabled when the dialog closes or the action
// ends (the settings panel while a photo opens or an export runs, a button
// while the render that follows runs); a disabled control cannot take focus,
// and the browser moves it to the page at its next frame. So focus goes back
// once `busy` no longer holds and the component has rendered the control
// enabled again, unless the user has put it somewhere else meanwhile. Called
// in a component's setup.
export function useFocusReturn(busy: () => boolean) {
  let control: HTMLElement | null = null;
  let standIn: HTMLElement | null = null;
  let returning = false;

  // Notes the focused control as the dialog opens or the action starts;
  // `substitute` takes its place if that control is gone or hidden by then
  // (a menu's entry, a button that goes once a photo opens).
  function remember(substitute?: HTMLElement | null) {
    const focused = document.activeElement;
    control = focused instanceof HTMLElement && focused !== document.body ? focused : null;
    standIn = substitute ?? null;
    returning = false;
  }

  // The dialog closed or the action ended.
  function release() {
    returning = control !== null;
    void nextTick(giveBack);
  }

  function giveBack() {
    if (!returning || busy()) return;
    const lost = !document.activeElement || document.activeElement === document.body;
    const target = [control, standIn].find((element) => element !== null && canTakeFocus(element));
    if (lost && target) target.focus();
    returning = false;
    control = standIn = null;
  }

  watch(busy, giveBack, { flush: "post" });
  return { remember, release };
}

// On the page, shown and enabled.
function canTakeFocus(element: HTMLElement) {
  return element.isConnected && element.getClientRects().length > 0 && !element.matches(":disabled");
}
