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

// The section's controls by their names, and whether each can be used.
function controlStates(wrapper: ReturnType<typeof mount>) {
  return Object.fromEntries(
    wrapper.findAll("select, button").map((control) => [control.attributes("aria-label") ?? control.text(), control.attributes("disabled") === undefined]),
  );
}

it("after a failed reload of the list only 重新加载样式 works, until a reload succeeds", async () => {
  const refused = "样式文件版本不受支持，请使用对应版本的软件";
  const styles: Style[] = [{ name: "旅行", settings }];
  let readable = true;
  const invoke = vi.fn(async (command: string) => {
    if (command === "list_styles" && readable) return styles;
    throw refused;
  });
  window.__VELTRANO_IPC__ = { invoke };
  vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => undefined);
  const wrapper = mount(StylesPanel, { props: { currentSettings: settings, unsettled: false, photoOpen: true } });
  await flushPromises();
  await wrapper.get("select").setValue("旅行");
  readable = false;
  await wrapper.findAll("button").find((button) => button.text() === "复制")?.trigger("click");
  await flushPromises();
  await wrapper.get(".inline-error button").trigger("click");
  await flushPromises();
  expect(wrapper.get(".inline-error").text()).toBe(`${refused} 重新加载样式`);
  expect(controlStates(wrapper)).toEqual({
    已保存的样式: false,
    应用样式: false,
    保存为新样式: false,
    更新所选: false,
    重命名: false,
    复制: false,
    重新加载样式: true,
  });

  readable = true;
  await wrapper.get(".inline-error button").trigger("click");
  await flushPromises();
  expect(controlStates(wrapper)).toEqual({ 已保存的样式: true, 应用样式: true, 保存为新样式: true, 更新所选: true, 重命名: true, 复制: true });
  wrapper.unmount();
});
