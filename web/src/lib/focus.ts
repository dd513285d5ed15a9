import { nextTick, onBeforeUnmount, onMounted, watch, type Ref } from "vue";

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

// A message bar that comes below the columns makes the scrolling panel above
// it shorter, and the control the user works with would slide out of its
// sight; whenever the panel gets shorter, the focused control inside it is
// brought back into sight. Called in a component's setup.
export function useFocusKeptInSight(panel: Readonly<Ref<HTMLElement | null>>) {
  let observer: ResizeObserver | null = null;
  onMounted(() => {
    const element = panel.value;
    if (!element) return;
    let height = element.clientHeight;
    observer = new ResizeObserver(() => {
      const shorter = element.clientHeight < height;
      height = element.clientHeight;
      const focused = document.activeElement;
      if (shorter && focused instanceof HTMLElement && focused !== element && element.contains(focused)) {
        focused.scrollIntoView({ block: "nearest", inline: "nearest" });
      }
    });
    observer.observe(element);
  });
  onBeforeUnmount(() => {
    observer?.disconnect();
    observer = null;
  });
}

// Focus that a dialog or an action took goes back to the control that had
// it. That control is often disabled when the dialog closes or the action
// ends (the settings panel while a photo opens or an export runs, a button
// while the render that follows runs); a disabled control cannot take focus,
// and the browser moves it to the page at its next frame. So focus goes back
// once `busy` no longer holds and the component has rendered the control
// enabled again, unless the user has put it somewhere else meanwhile. When
// neither the control nor its stand-in can take it by then (the control went
// with its row, or stays disabled), the nearest control that can does (see
// `nearestControl`). Called in a component's setup.
export function useFocusReturn(busy: () => boolean) {
  let control: HTMLElement | null = null;
  let standIn: HTMLElement | null = null;
  let place: Range | null = null;
  let returning = false;

  // Notes the focused control as the dialog opens or the action starts;
  // `substitute` takes its place if that control is gone or hidden by then
  // (a menu's entry, a button that goes once a photo opens).
  function remember(substitute?: HTMLElement | null) {
    const focused = document.activeElement;
    control = focused instanceof HTMLElement && focused !== document.body ? focused : null;
    standIn = substitute ?? null;
    place = control ? placeOf(control) : null;
    returning = false;
  }

  // The dialog closed or the action ended.
  function release() {
    returning = control !== null;
    void nextTick(giveBack);
  }

  function giveBack() {
    if (!returning || busy()) return;
    if (focusLost()) {
      const target = [control, standIn].find((element) => element !== null && canTakeFocus(element));
      (target ?? (place ? nearestControl(place) : null))?.focus();
    }
    returning = false;
    control = standIn = place = null;
  }

  watch(busy, giveBack, { flush: "post" });
  return { remember, release };
}

// A disabled or hidden control keeps the focus only until the browser's next
// frame, so it counts as having lost it already.
function focusLost() {
  const focused = document.activeElement;
  return !(focused instanceof HTMLElement) || focused === document.body || !canTakeFocus(focused);
}

// Where the control stands among the page's controls. A live range follows
// the changes of the page: when the control, or a row around it, is taken
// out, the range stays where it stood, and a row put there afresh comes
// after it.
function placeOf(control: HTMLElement): Range {
  const range = document.createRange();
  range.setStartBefore(control);
  range.collapse(true);
  return range;
}

const controlSelector = "button, input, select, textarea, summary, a[href], [tabindex]";

// The nearest control that can take the focus: the first one in tab order
// from the place on (the control itself while it can), else the last one
// before it; within the open dialog the place lies in, where the rest of the
// page cannot take the focus. The page sets no positive tab index, so tab
// order is the order of the document.
export function nearestControl(place: Range): HTMLElement | null {
  const container = place.startContainer;
  const inside = container instanceof Element ? container : container.parentElement;
  const dialog = inside?.closest("dialog") ?? null;
  if (dialog && !dialog.open) return null;
  const stops = [...(dialog ?? document.body).querySelectorAll<HTMLElement>(controlSelector)].filter(isTabStop);
  // With none from the place on, every one lies before it.
  return stops.find((element) => place.comparePoint(element, 0) >= 0) ?? stops.at(-1) ?? null;
}

function isTabStop(element: HTMLElement) {
  return element.tabIndex >= 0 && canTakeFocus(element);
}

// On the page, shown and enabled. The browser keeps boxes for the content of
// a closed details element, which cannot take the focus all the same.
function canTakeFocus(element: HTMLElement) {
  if (!element.isConnected || element.getClientRects().length === 0 || element.matches(":disabled")) return false;
  if (element.closest("[inert]") || getComputedStyle(element).visibility === "hidden") return false;
  const details = element.parentElement?.closest("details");
  return !details || details.open || (element.matches("summary") && element.parentElement === details);
}
