// The client of the native commands: every call goes through the bridge that
// the shell puts into the index page.
export type CommandArgs = Record<string, unknown>;

interface VeltranoIpc {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
}

declare global {
  interface Window {
    __VELTRANO_IPC__: VeltranoIpc;
  }
}

export function invokeCommand<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  return window.__VELTRANO_IPC__.invoke(name, args) as Promise<T>;
}
