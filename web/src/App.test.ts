// @vitest-environment happy-dom
// The main window's own timing in a DOM, with the page's timers faked and the
// shell's bridge answered by the test: the 150 ms pause before a render, the
// slider hold, the change counter that drops stale answers, the 50 ms retry,
// and "取消" in the text and logo dialog.
import { flushPromises, mount, type VueWrapper } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App.vue";
import type { CommandArgs } from "./ipc";
import type { PhotoRecord, PreviewRecord } from "./lib/types";

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(failure: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

const photo: PhotoRecord = {
  generation: 1,
  name: "IMG_2041.jpg",
  footer: { title: "", camera: "ILCE-7M4", lens: "FE 35mm F1.8", exposure: "35mm f/1.8 1/250s ISO200", date: "2024-05-18", signature: "" },
  warning: null,
};

// Every render answers with new asset ids, as the engine does for rebuilt
// rasters, so the raster cache never hides a fetch.
let nextAsset = 1;
function previewRecord(revision: number): PreviewRecord {
  const rect = { x: 0, y: 0, width: 1200, height: 100 };
  return {
    geometry: {
      width: 1200,
      height: 900,
      photo: { x: 0, y: 0, width: 1200, height: 800 },
      footer: { x: 0, y: 800, width: 1200, height: 100 },
      content: { x: 0, y: 800, width: 1200, height: 100 },
      cornerRadius: 0,
      shadowExtent: 0,
      shadowOpacity: 0,
    },
    backgroundId: nextAsset++,
    overlay: null,
    previewWidth: 600,
    previewHeight: 450,
    photoLeft: 0,
    photoWidth: 600,
    barHeight: 50,
    layers: [{ assetId: nextAsset++, field: "camera", ...rect, y: 820, width: 300, height: 40 }],
    revision,
    width: 1200,
    height: 900,
    colorNotice: "已转换为 sRGB",
  };
}

// The shell's bridge: renders and, when asked, raster fetches wait until the
// test answers them; everything else answers at once, an open with the next
// of the answers the test gave (the photo when there is none).
function fakeBridge() {
  const calls: { name: string; args: CommandArgs }[] = [];
  const renders: Deferred<PreviewRecord>[] = [];
  const rasters: Deferred<ArrayBuffer>[] = [];
  const opens: { record?: PhotoRecord | null; failure?: string }[] = [];
  let holdRasters = false;
  let revision = 0;
  const invoke = vi.fn(async (name: string, args: CommandArgs) => {
    calls.push({ name, args });
    switch (name) {
      case "list_styles":
        return [];
      case "open_photo": {
        const answer = opens.shift() ?? { record: photo };
        if (answer.failure !== undefined) throw answer.failure;
        return answer.record;
      }
      case "render_preview": {
        const answer = deferred<PreviewRecord>();
        renders.push(answer);
        return answer.promise;
      }
      case "preview_image":
      case "preview_layer": {
        if (!holdRasters) return new ArrayBuffer(8);
        const answer = deferred<ArrayBuffer>();
        rasters.push(answer);
        return answer.promise;
      }
      default:
        return null;
    }
  });
  return {
    invoke,
    requests: (name: string) => calls.filter((call) => call.name === name),
    count: (name: string) => calls.filter((call) => call.name === name).length,
    // Answers the oldest unanswered render.
    async answerRender() {
      const answer = renders.shift();
      if (!answer) throw new Error("no render is waiting");
      revision += 1;
      answer.resolve(previewRecord(revision));
      await flushPromises();
    },
    async failRender(message: string) {
      const answer = renders.shift();
      if (!answer) throw new Error("no render is waiting");
      answer.reject(message);
      await flushPromises();
    },
    answerOpen(answer: { record?: PhotoRecord | null; failure?: string }) {
      opens.push(answer);
    },
    holdRasters(hold: boolean) {
      holdRasters = hold;
    },
    async answerRasters() {
      for (const answer of rasters.splice(0)) answer.resolve(new ArrayBuffer(8));
      await flushPromises();
    },
  };
}

let bridge: ReturnType<typeof fakeBridge>;
let wrapper: VueWrapper;

beforeEach(() => {
  // Only the page's own timers; promises still settle at once.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  bridge = fakeBridge();
  window.__VELTRANO_IPC__ = { invoke: bridge.invoke };
  let url = 0;
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:raster-${++url}`);
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
  vi.spyOn(HTMLImageElement.prototype, "decode").mockResolvedValue(undefined);
  wrapper = mount(App, { attachTo: document.body, global: { stubs: { AppSettings: true, AppAbout: true } } });
});

afterEach(() => {
  wrapper.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const slider = () => wrapper.get<HTMLInputElement>('input[type="range"]');
const statusText = () => wrapper.get(".status-text").text();

async function openPhotoWithPreview() {
  await flushPromises();
  await wrapper.get(".top-actions > button.primary").trigger("click");
  await flushPromises();
  // The first preview of a photo is rendered at once.
  vi.advanceTimersByTime(0);
  expect(bridge.count("render_preview")).toBe(1);
  await bridge.answerRender();
  expect(bridge.count("commit_preview")).toBe(1);
  expect(statusText()).toBe("● 预览已就绪");
}

// What a drag of the thumb gives: input events, the change only on release.
async function setBar(value: number) {
  slider().element.value = String(value);
  await slider().trigger("input");
}

function press(button = 0) {
  slider().element.dispatchEvent(new PointerEvent("pointerdown", { button, pointerId: 1, bubbles: true }));
}

describe("render timer", () => {
  it("cancels at every change and renders once, 150 ms after the last of quick changes", async () => {
    await openPhotoWithPreview();
    const cancels = bridge.count("cancel_preview");
    await wrapper.get("select").setValue("frame");
    vi.advanceTimersByTime(100);
    const top = wrapper.get<HTMLInputElement>(".margin-row input");
    await top.setValue(8);
    vi.advanceTimersByTime(100);
    await top.setValue(9);
    expect(bridge.count("cancel_preview")).toBe(cancels + 3);
    vi.advanceTimersByTime(149);
    expect(bridge.count("render_preview")).toBe(1);
    vi.advanceTimersByTime(1);
    expect(bridge.count("render_preview")).toBe(2);
    const render = bridge.requests("render_preview")[1].args;
    expect([render.frameStyle, (render.frameOptions as { topPercent: number }).topPercent]).toEqual(["frame", 9]);
  });
});

describe("slider hold", () => {
  it.each([
    {
      end: "a release over another element",
      act: () => {
        document.body.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1, bubbles: true }));
        slider().element.dispatchEvent(new Event("change"));
      },
    },
    { end: "a pointer cancel", act: () => window.dispatchEvent(new PointerEvent("pointercancel", { pointerId: 1 })) },
    { end: "the window losing focus", act: () => window.dispatchEvent(new FocusEvent("blur")) },
    { end: "the pointer leaving the page", act: () => document.documentElement.dispatchEvent(new PointerEvent("pointerleave", { pointerId: 1 })) },
  ])("a press of the main button defers the render until $end, then renders once at once", async ({ act }) => {
    await openPhotoWithPreview();
    const cancels = bridge.count("cancel_preview");
    press();
    expect(bridge.count("cancel_preview")).toBe(cancels + 1);
    for (const value of [15, 18, 24]) await setBar(value);
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(1);

    act();
    vi.advanceTimersByTime(0);
    expect(bridge.requests("render_preview").map((call) => call.args.barPercent)).toEqual([12, 24]);
    await bridge.answerRender();
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(2);
    expect(statusText()).toBe("● 预览已就绪");
  });

  it("keeps a press held through an arrow key tapped meanwhile, until the pointer's release", async () => {
    await openPhotoWithPreview();
    press();
    await setBar(20);
    for (const type of ["keydown", "keyup"]) slider().element.dispatchEvent(new KeyboardEvent(type, { key: "ArrowRight", bubbles: true }));
    await setBar(21);
    slider().element.dispatchEvent(new Event("change"));
    await setBar(25);
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(1);

    window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1 }));
    vi.advanceTimersByTime(0);
    expect(bridge.requests("render_preview").map((call) => call.args.barPercent)).toEqual([12, 25]);
  });

  it("ends a hold started by a key at that key's release", async () => {
    await openPhotoWithPreview();
    slider().element.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    await setBar(13);
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(1);

    slider().element.dispatchEvent(new KeyboardEvent("keyup", { key: "ArrowRight", bubbles: true }));
    vi.advanceTimersByTime(0);
    expect(bridge.requests("render_preview").map((call) => call.args.barPercent)).toEqual([12, 13]);
  });

  it("ignores the release of another pointer", async () => {
    await openPhotoWithPreview();
    press();
    await setBar(30);
    window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 2 }));
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(1);
  });

  it("holds nothing for another button", async () => {
    await openPhotoWithPreview();
    press(2);
    await setBar(30);
    vi.advanceTimersByTime(150);
    expect(bridge.count("render_preview")).toBe(2);
  });

  it("supersedes a render in flight, which then neither shows nor retries before the release", async () => {
    await openPhotoWithPreview();
    await setBar(20);
    vi.advanceTimersByTime(150);
    expect(bridge.count("render_preview")).toBe(2);
    press();
    await bridge.answerRender();
    expect(bridge.count("commit_preview")).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(2);

    window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1 }));
    vi.advanceTimersByTime(0);
    expect(bridge.count("render_preview")).toBe(3);
  });
});

describe("change counter", () => {
  it("drops a render answered after a newer change and renders again 50 ms after it ended", async () => {
    await openPhotoWithPreview();
    await setBar(20);
    vi.advanceTimersByTime(150);
    await setBar(22);
    const rastersBefore = bridge.count("preview_image");
    await bridge.answerRender();
    expect(bridge.count("preview_image")).toBe(rastersBefore);
    expect(bridge.count("commit_preview")).toBe(1);
    vi.advanceTimersByTime(49);
    expect(bridge.count("render_preview")).toBe(2);
    vi.advanceTimersByTime(1);
    expect(bridge.requests("render_preview").at(-1)?.args.barPercent).toBe(22);
  });

  it("drops a render whose rasters arrive after a newer change, before its commit", async () => {
    await openPhotoWithPreview();
    bridge.holdRasters(true);
    await setBar(20);
    vi.advanceTimersByTime(150);
    await bridge.answerRender();
    await setBar(22);
    await bridge.answerRasters();
    expect(bridge.count("commit_preview")).toBe(1);
    vi.advanceTimersByTime(50);
    expect(bridge.count("render_preview")).toBe(3);
  });
});

describe("after a failed render", () => {
  const renderFailure = "当前仅接受 JPEG 或 PNG 输入";
  const errorBar = () => wrapper.findAll(".message.error").map((bar) => bar.text());
  const openButton = () => wrapper.get(".top-actions > button.primary");

  async function openPhotoThatFailsToRender() {
    await flushPromises();
    await openButton().trigger("click");
    await flushPromises();
    vi.advanceTimersByTime(0);
    await bridge.failRender(renderFailure);
    expect(errorBar()).toEqual([`${renderFailure} 重新预览`]);
  }

  it.each([
    {
      name: "an open that fails shows its own message",
      act: () => {
        bridge.answerOpen({ failure: "文件操作失败：No such file or directory" });
        return openButton().trigger("click");
      },
      shown: "文件操作失败：No such file or directory",
    },
    {
      name: "a cancelled open leaves the failure shown",
      act: () => {
        bridge.answerOpen({ record: null });
        return openButton().trigger("click");
      },
      shown: renderFailure,
    },
    { name: "a slider nobody held losing the focus changes nothing", act: () => slider().trigger("blur"), shown: renderFailure },
    { name: "the window losing the focus changes nothing", act: () => window.dispatchEvent(new FocusEvent("blur")), shown: renderFailure },
  ])("$name, and nothing renders the photo again", async ({ act, shown }) => {
    await openPhotoThatFailsToRender();
    await act();
    await flushPromises();
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(1);
    expect(errorBar()).toEqual([`${shown} 重新预览`]);
    expect(statusText()).toBe("● 操作未完成");
  });

  // A cancelled open changes nothing, and so still renders the change that
  // was waiting for its pause when the dialog opened.
  it("a cancelled open still renders the change it held up", async () => {
    await openPhotoWithPreview();
    await setBar(20);
    vi.advanceTimersByTime(100);
    bridge.answerOpen({ record: null });
    await openButton().trigger("click");
    await flushPromises();
    vi.advanceTimersByTime(0);
    expect(bridge.requests("render_preview").map((call) => call.args.barPercent)).toEqual([12, 20]);
  });
});

describe("text and logo dialog", () => {
  it("shows a brand's logo as the current layer at once, before the render that draws it", async () => {
    await openPhotoWithPreview();
    await wrapper.get(".editor-button").trigger("click");
    await flushPromises();
    const dialog = wrapper.get(".editor-dialog");
    const layer = dialog.get<HTMLSelectElement>(".grid-controls select").element;
    expect(layer.value).toBe("camera");

    await dialog.get(".editor-section select").setValue("xiaomi");
    expect(bridge.count("render_preview")).toBe(1);
    expect(layer.value).toBe("logo");
    expect(layer.selectedOptions[0]?.textContent).toBe("Logo");
  });

  // The button is disabled while the render it asked for runs, and the
  // browser takes the focus from a disabled control at its next frame.
  it("恢复默认位置 gets the focus back once its render ended, though a frame took it meanwhile", async () => {
    await openPhotoWithPreview();
    await wrapper.get(".editor-button").trigger("click");
    await flushPromises();
    const restore = wrapper.findAll(".editor-dialog button").find((button) => button.text() === "恢复默认位置")!;
    const element = restore.element as HTMLButtonElement;
    element.focus();
    await restore.trigger("click");
    vi.advanceTimersByTime(150);
    await flushPromises();
    expect(element.disabled).toBe(true);
    // What the browser does at its next frame; this DOM neither does it nor
    // lets a disabled control be blurred, but moves the focus of one taken
    // out of the page to the page as well.
    const elsewhere = document.body.appendChild(document.createElement("button"));
    elsewhere.focus();
    elsewhere.remove();
    expect(document.activeElement).toBe(document.body);

    await bridge.answerRender();
    expect(element.disabled).toBe(false);
    expect(document.activeElement).toBe(element);
  });

  it("取消 sends exactly one cancel and changes nothing in the main window", async () => {
    await openPhotoWithPreview();
    await wrapper.get(".editor-button").trigger("click");
    await flushPromises();
    const dialog = wrapper.get(".editor-dialog");
    expect(dialog.attributes("open")).toBeDefined();
    await dialog.get(".editor-options label.field input[type=text]").setValue("旅行");
    const cancels = bridge.count("cancel_preview");

    const cancel = dialog.findAll("button").find((button) => button.text() === "取消");
    await cancel?.trigger("click");
    expect(bridge.count("cancel_preview")).toBe(cancels + 1);
    expect(dialog.attributes("open")).toBeUndefined();
    vi.advanceTimersByTime(1000);
    expect(bridge.count("render_preview")).toBe(1);
    expect(statusText()).toBe("● 预览已就绪");

    // The next render of the main window still carries its own texts.
    await setBar(20);
    vi.advanceTimersByTime(150);
    const render = bridge.requests("render_preview").at(-1)?.args;
    expect(render?.footer).toEqual(photo.footer);
    expect(render?.positions).toEqual({});
  });
});
