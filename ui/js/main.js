/* The page's start-up: every script before this one only declares; this one
 * runs the steps, in this order. */
'use strict';

// 1. Theme and logo, before anything is drawn.
applyTheme();
followSystemTheme();
hideBrokenLogo();
// 2. Errors nobody caught become a toast.
installErrorHandlers();
// 3. Buttons of the status view and of the yield screen.
wireStatusButtons();
wireYieldButtons();
// 4. Brand, static texts, the language lists.
applyBrand();
applyI18n();
initLangSelect();
// 5. The start-up gate asks the shell which mode the window opens in.
initStartupGate();
// 6. The camera card.
initCameraCard();
// 7. Folding blocks and the header's buttons.
initCollapsibles();
$('btn-theme').addEventListener('click', toggleTheme);
$('btn-copy-pair').addEventListener('click', copyPairCode);
// 8. Forget the scanner list that older versions kept.
storageRemove('hub-scanners-v1');
// 9. Dialogs and the device section.
wireRenameDialog();
wireAddDevice();
wirePrinterList();
wireWizard();
wireScales();
wireLogViewer();
wireUpdateCard();
wireEscape();
// 10. Cards that refresh on their own.
refreshIdentity();
wireBindings();
refreshBindings();
initSelfcheck();
setInterval(() => {
  if (!document.hidden) refreshBindings();
}, BINDINGS_REFRESH_MS);
setInterval(watchPairing, PAIRING_WATCH_MS);
watchTrayIcon();
refreshHostInfo();
setInterval(refreshHostInfo, HOST_INFO_MS);
setInterval(recountScalePresence, SCALE_RECOUNT_MS);
// 11. The station view.
wireStation();
