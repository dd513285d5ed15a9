// @vitest-environment happy-dom
// The answer to a style action, and a list that failed to load, are brought
// into sight in the scrolling settings panel, whose visible part may end
// above them.
import { flushPromises, mount } from "@vue/test-utils";
import { afterEach, expect, it, vi } from "vitest";
import StylesPanel from "./StylesPanel.vue";
import type { CommandArgs } from "../ipc";
import { defaultFrameOptions, defaultTextOptions } from "../lib/defaults";
import type { Settings, Style } from "../lib/types";

const settings: Settings = {
  textOptions: defaultTextOptions(),
  positions: {},
  frameStyle: "bar",
  palette: "light",
  frameOptions: defaultFrameOptions(),
  barPercent: 12,
  jpegQuality: 95,
  format: "jpg",
  signature: "",
};
const duplicate = "已存在同名样式";

afterEach(() => vi.restoreAllMocks());

it.each([
  { name: "旅行", shown: ".inline-error", text: duplicate },
  { name: "旅行 2", shown: ".styles-notice", text: "已保存「旅行 2」" },
])("复制 as $name shows its answer and brings it into sight", async ({ name, shown, text }) => {
  const styles: Style[] = [{ name: "旅行", settings }];
  const invoke = vi.fn(async (command: string, args: CommandArgs) => {
    if (command === "list_styles") return styles;
    const style = args.style as Style;
    if (styles.some((saved) => saved.name === style.name)) throw duplicate;
    return [...styles, style];
  });
  window.__VELTRANO_IPC__ = { invoke };
  const revealed: Element[] = [];
  vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
    revealed.push(this);
  });
  const wrapper = mount(StylesPanel, { props: { currentSettings: settings, unsettled: false, photoOpen: true } });
  await flushPromises();
  await wrapper.get("select").setValue("旅行");
  await wrapper.get(".styles-manage input").setValue(name);

  await wrapper.findAll("button").find((button) => button.text() === "复制")?.trigger("click");
  await flushPromises();
  expect(invoke).toHaveBeenLastCalledWith("save_style", { style: { name, settings }, replace: false });
  const message = wrapper.get(shown);
  expect(message.text()).toContain(text);
  expect(revealed).toHaveLength(1);
  expect(revealed[0].contains(message.element)).toBe(true);
  wrapper.unmount();
});

it("a list that fails to load at start shows its error and 重新加载样式, brought into sight", async () => {
  const broken = "样式文件已损坏";
  window.__VELTRANO_IPC__ = { invoke: vi.fn(async () => Promise.reject(broken)) };
  const revealed: Element[] = [];
  vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
    revealed.push(this);
  });
  const wrapper = mount(StylesPanel, { props: { currentSettings: settings, unsettled: false, photoOpen: false } });
  await flushPromises();
  const message = wrapper.get(".inline-error");
  expect(message.text()).toBe(`${broken} 重新加载样式`);
  expect(revealed).toHaveLength(1);
  expect(revealed[0].contains(message.get("button").element)).toBe(true);
  wrapper.unmount();
});
