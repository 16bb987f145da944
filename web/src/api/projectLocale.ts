// Every project the page creates gets this locale.
export const newProjectLocale = "en-US";
