(() => {
  "use strict";
  const message = (error) => (error instanceof Error ? error.message : String(error));
  const invoke = async (command, args = {}) => {
    let response;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
    } catch (error) {
      throw message(error);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") ?? "";
    try {
      return type.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
    } catch (error) {
      throw message(error);
    }
  };
  Object.defineProperty(window, "__VELTRANO_IPC__", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
