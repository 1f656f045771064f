// The update check's fixed values. The base is the same origin the backend
// asks when the page passes none (the build's DEFAULT_UPDATE_BASE_URL).
export const UPDATE_USERNAME = 'mirevale'
export const UPDATE_BASE_URL: string = import.meta.env.VITE_UPDATE_BASE_URL ?? 'https://updates.mirevale.invalid'
export const APP_VERSION: string = __APP_VERSION__

export interface UpdateDownload {
  url?: string
  filename?: string
  size?: unknown
  platform?: string
}

/** A reply of `check_for_updates`, or a record holding only `error`. */
export interface UpdateCheckReply {
  success?: boolean
  has_update?: boolean
  current_version?: string
  latest_version?: string
  release_date?: string
  download_info?: UpdateDownload | null
  error?: string
}

/** The release date in the web view's own date format. */
export function releaseDate(text: string | undefined): string {
  return new Date(text ?? '').toLocaleDateString()
}
