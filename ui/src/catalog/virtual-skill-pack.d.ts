declare module "virtual:skill-pack" {
  import type { SkillPack } from "./skills";
  const pack: SkillPack;
  export default pack;
}
