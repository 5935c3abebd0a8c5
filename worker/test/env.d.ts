declare module "*?raw" {
  const text: string;
  export default text;
}

declare namespace Cloudflare {
  interface Env {
    BUCKET: R2Bucket;
    HUB: DurableObjectNamespace<import("../src/hub").GroupHub>;
    SYNC_TOKEN?: string;
    DISCORD_API_BASE?: string;
    DEV_TIME_SCALE?: string;
  }
}
