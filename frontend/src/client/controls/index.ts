// The page's shared controls.
export { CustomSelect, type CustomSelectProps, type SelectOption } from "./CustomSelect";
export { ContextMenu, useContextMenu, type MenuItem, type MenuRequest } from "./ContextMenu";
export { Tooltip, type TooltipProps } from "./Tooltip";
export { CloseMark, DownArrowMark, MaximizeMark, MinimizeMark, RestoreMark } from "./icons";
export { placeMenu, placeSelectList, placeTooltip, insideViewport, edgeMargin, type Box, type Viewport } from "./placement";
export { useModalFocus, tabStops } from "./modal";
