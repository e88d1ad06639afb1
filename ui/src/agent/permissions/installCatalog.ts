import type { InstallProgram } from "./cards";

/**
 * The programs `install_program` can put on this computer, as the install card shows them. They
 * come from Debian's packages through apt, which always needs administrator rights. Sizes are the
 * Installed-Size of the listed packages in MB (from `apt-cache show`, Debian 12), rounded up;
 * libraries they pull in that are not yet installed come on top.
 */
export const INSTALL_CATALOG: readonly InstallProgram[] = [
  { id: "ffmpeg", title: "FFmpeg", sizeMb: 3, admin: true },
  { id: "poppler", title: "Poppler", sizeMb: 1, admin: true },
  { id: "pandoc", title: "Pandoc", sizeMb: 165, admin: true },
  { id: "imagemagick", title: "ImageMagick", sizeMb: 1, admin: true },
  { id: "7zip", title: "7-Zip", sizeMb: 6, admin: true },
  // libreoffice-writer-nogui, -calc-nogui and -impress-nogui together.
  { id: "libreoffice", title: "LibreOffice", sizeMb: 55, admin: true },
  { id: "calibre", title: "Calibre", sizeMb: 62, admin: true },
  { id: "djvulibre", title: "DjVuLibre", sizeMb: 2, admin: true },
  // Unpacks RAR archives for extract_archive.
  { id: "unar", title: "unar", sizeMb: 6, admin: true },
];
