// The page's look: colours, fonts and motion.
export const theme = {
  bg: "#0a0a0b",
  surface: "#101013",
  surface2: "#1c1c20",
  text: "#fafafa",
  text2: "#9ca3af",
  text3: "#71717a",
  caption: "#8a8a93",
  accent: "#d1ff3a",
  accentInk: "#0a0a0b",
  danger: "#e76e6e",
  warning: "#e8b86a",
  firewall: "#f3c065",
  success: "#7dd49e",
  nearby: "#f39263",
  friend: "#7dd49e",
  fontText: "'Chakra Petch', system-ui, sans-serif",
  fontMono: "'Space Mono', ui-monospace, monospace",
} as const;

export const motion = {
  fast: 150,
  medium: 220,
  slow: 320,
  standard: "cubic-bezier(0.4, 0, 0.2, 1)",
  decelerate: "cubic-bezier(0, 0, 0.2, 1)",
  accelerate: "cubic-bezier(0.4, 0, 1, 1)",
} as const;

export const WIDE_MIN_WIDTH = 900;
