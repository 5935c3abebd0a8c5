// Global setup of the workerd suite (runs in Node): starts the Discord
// stand-in for the whole run and provides its address as "discordBase".
import type { TestProject } from "vitest/node";
// @ts-expect-error: a plain ES module without types
import { startStandin } from "./discord-standin.mjs";

declare module "vitest" {
  export interface ProvidedContext {
    discordBase: string;
  }
}

export default async function setup(project: TestProject) {
  const standin = await startStandin({ port: 0 });
  project.provide("discordBase", standin.url);
  return async () => {
    await standin.close();
  };
}
