// The update check's fixed values. The base is the same origin the backend
// asks when the page passes none (the build's DEFAULT_UPDATE_BASE_URL).
export const UPDATE_USERNAME = 'mirevale'
export const UPDATE_BASE_URL: string = import.meta.env.VITE_UPDATE_BASE_URL ?? 'https://updates.mirevale.invalid'
export const APP_VERSION = '2.0.35'
