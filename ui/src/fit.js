// Sizes of the screen box (the picture) and of the window for a video size. Pure arithmetic.

// Toolbar (56 px) with its 10 px outer margin.
export const TOOLBAR_SPACE = 66;
// The stage's left and right padding.
export const STAGE_SIDES = 28;
// The stage's top and bottom padding plus the phone frame's.
export const STAGE_TOP_BOTTOM = 66;

// Display size of the screen box inside a stage of the given inner size.
export function fitCanvasSize(stageWidth, stageHeight, videoWidth, videoHeight) {
  const scale = Math.min(
    (stageWidth - STAGE_SIDES) / videoWidth,
    (stageHeight - STAGE_TOP_BOTTOM) / videoHeight,
  );
  return {
    width: Math.max(0, Math.floor(videoWidth * scale)),
    height: Math.max(0, Math.floor(videoHeight * scale)),
  };
}

// Inner window size that shows the video at most 1.5 times its size, within
// 88 % of the screen's available area.
export function fitWindowSize(availWidth, availHeight, videoWidth, videoHeight) {
  const maxHeight = Math.floor(availHeight * 0.88) - STAGE_TOP_BOTTOM;
  const maxWidth = Math.floor(availWidth * 0.88) - TOOLBAR_SPACE - STAGE_SIDES;
  const scale = Math.min(maxHeight / videoHeight, maxWidth / videoWidth, 1.5);
  return {
    width: Math.round(videoWidth * scale) + TOOLBAR_SPACE + STAGE_SIDES,
    height: Math.round(videoHeight * scale) + STAGE_TOP_BOTTOM,
  };
}
