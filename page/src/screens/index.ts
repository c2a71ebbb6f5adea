// Screens register themselves here as their areas are built; a path
// without a screen shows a placeholder.
export {};
