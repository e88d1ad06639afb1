import "../styles/main.css";
import { startMainWindow } from "../startup/main";

void startMainWindow(document.getElementById("root")!);
