// @vitest-environment happy-dom
// The nearest control that can take the focus, from the place of one that
// cannot: the next in tab order, else the one before, within the open dialog
// the place lies in.
import { afterEach, expect, it } from "vitest";
import { nearestControl } from "./focus";

afterEach(() => {
  document.body.innerHTML = "";
});

function placeBefore(id: string) {
  const range = document.createRange();
  range.setStartBefore(document.getElementById(id)!);
  range.collapse(true);
  return range;
}

it.each([
  {
    name: "the control itself while it can take the focus",
    page: `<button id="before">a</button><button id="place">b</button><button>c</button>`,
    nearest: "place",
  },
  {
    name: "the next one past the disabled, those Tab skips and a closed block's content",
    page: `<button>a</button><button id="place" disabled>b</button><button tabindex="-1">c</button><input disabled>
      <details><summary tabindex="-1">d</summary><button>e</button></details><input id="next">`,
    nearest: "next",
  },
  {
    name: "the next one in an open block",
    page: `<button id="place" disabled>a</button><details open><summary tabindex="-1">b</summary><input id="inside"></details>`,
    nearest: "inside",
  },
  {
    name: "the one before when none follows",
    page: `<p><input><button id="before">a</button></p><button id="place" disabled>b</button><select disabled></select>`,
    nearest: "before",
  },
  {
    name: "one in the open dialog, not the page's after it",
    page: `<dialog open><select id="before"></select><button id="place" disabled>a</button></dialog><button>b</button>`,
    nearest: "before",
  },
  {
    name: "none in a closed dialog",
    page: `<button>a</button><dialog><button id="place">b</button></dialog><button>c</button>`,
    nearest: null,
  },
])("$name", ({ page, nearest }) => {
  document.body.innerHTML = page;
  expect(nearestControl(placeBefore("place"))?.id ?? null).toBe(nearest);
});
