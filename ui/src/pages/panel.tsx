import "../styles/panel.css";
import { startPanelWindow } from "../startup/panel";

startPanelWindow(document.getElementById("root")!, "panel");
