// The maker's settings of this build: version, owner, web site and the texts
// that name them. The values are put in by the page build.
interface RawBuildSettings {
  version: string;
  copyrightOwner: string;
  webDomain: string;
  statusLine: string;
  websiteLabel: string;
  websiteFailure: string;
  aboutNotice: string[];
}

declare const __VELTRANO_BUILD__: RawBuildSettings;

const raw = __VELTRANO_BUILD__;
const website = `https://${raw.webDomain}`;

function fill(template: string): string {
  return template.replace(/\{(owner|domain|website)\}/g, (_, name: string) =>
    name === "owner" ? raw.copyrightOwner : name === "domain" ? raw.webDomain : website,
  );
}

export const buildInfo = Object.freeze({
  productName: "Veltrano",
  version: raw.version,
  owner: raw.copyrightOwner,
  domain: raw.webDomain,
  website,
  // The same line as the native default copyright line.
  defaultCopyrightLine: `© 2026 ${raw.copyrightOwner} · ${raw.webDomain}`,
  statusLine: fill(raw.statusLine),
  websiteLabel: fill(raw.websiteLabel),
  websiteFailure: fill(raw.websiteFailure),
  aboutNotice: raw.aboutNotice.map(fill).join("\n\n"),
});
