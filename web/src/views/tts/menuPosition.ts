export interface MenuPosition {
  x: number;
  y: number;
  side: "left" | "right";
}

// Where the selection menu opens for a pointer position in a window of the given size.
export function menuPosition(
  pointer: { x: number; y: number } | null,
  width: number,
  height: number,
): MenuPosition {
  const { x, y } = pointer ?? { x: 12, y: 12 };
  const side = width >= 700 && x + 660 > width ? "left" : "right";
  const minX = side === "left" ? 352 : 12;
  return {
    side,
    x: Math.min(Math.max(x, minX), width - 322),
    // A window too low for the whole menu keeps its top in view; the menu then scrolls.
    y: Math.max(Math.min(y, height - 460), 12),
  };
}
