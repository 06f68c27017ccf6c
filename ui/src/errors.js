// Back-end failures arrive as the user's text; anything else is turned into one.
export function errorText(error) {
  if (typeof error === "string") return error;
  return error?.message ?? String(error);
}
