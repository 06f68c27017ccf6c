// Start-up of the page, in the order the parts depend on each other. The page is the home
// (Devices, Settings, …) in the main window and in a browser, and the mirror alone in a phone's
// mirror window.
import { bindInfoPages } from "./about_page.js";
import { bindBanner } from "./banner.js";
import { bindDevicesPage, forceRefresh, startPolling } from "./devices_page.js";
import { bindFileChooser, preventStrayDrops } from "./file_drop.js";
import { drawIcons } from "./icons.js";
import {
  bindLoadingClose,
  bindMirrorDrops,
  leaveMirror,
  listenToSessionEvents,
  observeStage,
  startMirror,
} from "./mirror.js";
import { mirroredSerials, openMirrorWindow, trackMirrorWindows } from "./mirror_windows.js";
import { bindSettings } from "./settings_page.js";
import { bindDragRegions, bindGotoLinks, bindSidebar, showPage, showView } from "./shell.js";
import { bindToolbar } from "./toolbar.js";
import { startUpdates } from "./updates.js";
import { role } from "./window_role.js";

drawIcons();
bindSettings();
bindBanner();
// In the main window Mirror opens the phone's own window; in a browser the page mirrors it.
bindDevicesPage({
  onMirror: role.kind === "main" ? openMirrorWindow : startMirror,
  mirrored: mirroredSerials,
});
bindToolbar({ onDisconnect: leaveMirror });
bindInfoPages();
bindSidebar();
bindGotoLinks();
bindDragRegions();
observeStage();
preventStrayDrops();
bindFileChooser();
bindMirrorDrops();
bindLoadingClose();

if (role.kind === "mirror") {
  listenToSessionEvents();
  showView("mirror");
  startMirror(role.serial, role.name);
} else {
  if (role.kind === "main") trackMirrorWindows({ onChange: forceRefresh });
  else listenToSessionEvents();
  showView("home");
  showPage("devices");
  startPolling();
  startUpdates();
}
