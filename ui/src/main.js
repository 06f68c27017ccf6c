// Start-up of the page, in the order the parts depend on each other.
import { bindInfoPages } from "./about_page.js";
import { bindBanner } from "./banner.js";
import { bindDevicesPage, startPolling } from "./devices_page.js";
import { bindFileChooser, preventStrayDrops } from "./file_drop.js";
import { drawIcons } from "./icons.js";
import { bindMirrorDrops, leaveMirror, listenToSessionEvents, observeStage, startMirror } from "./mirror.js";
import { bindSettings } from "./settings_page.js";
import { bindDragRegions, bindGotoLinks, bindSidebar, showPage, showView } from "./shell.js";
import { bindToolbar } from "./toolbar.js";
import { startUpdates } from "./updates.js";

drawIcons();
bindSettings();
bindBanner();
bindDevicesPage({ onMirror: startMirror });
bindToolbar({ onDisconnect: leaveMirror });
bindInfoPages();
bindSidebar();
bindGotoLinks();
bindDragRegions();
observeStage();
preventStrayDrops();
bindFileChooser();
bindMirrorDrops();
listenToSessionEvents();

showView("home");
showPage("devices");
startPolling();
startUpdates();
