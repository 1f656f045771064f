import { readonly, ref } from 'vue'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'
import type { ConfigStore } from './useConfig'
import type { PrintersStore } from './usePrinters'

// The connection test, the one request the page makes by itself, straight to
// the server; and whether the form is open for editing while the service runs.
function createConnection(config: ConfigStore, printers: PrintersStore) {
  const connectionMessage = ref('')
  const editingConnection = ref(false)

  async function testConnection(): Promise<void> {
    if (!config.checkFields()) return
    config.saveWaitingKey()
    connectionMessage.value = '🔄 Testing connection...'
    const sent = config.credentials()
    try {
      const response = await fetch(`${sent.domainUrl}/api/test-connection`, {
        method: 'GET',
        headers: { 'X-MIREVALE-KEY': sent.key },
      })
      await response.json()
      if (response.ok) {
        connectionMessage.value = '✅ Connection established successfully!'
        await printers.refreshPrinters()
      } else {
        connectionMessage.value = '❌ Connection failed'
      }
    } catch (error) {
      connectionMessage.value = '❌ Connection failed: ' + errorToText(error, 'json')
    }
  }

  function setEditing(editing: boolean): void {
    editingConnection.value = editing
  }

  return {
    connectionMessage: readonly(connectionMessage),
    editingConnection: readonly(editingConnection),
    testConnection,
    setEditing,
  }
}

export type ConnectionStore = ReturnType<typeof createConnection>

const store = sharedStore('connection', createConnection)
export const provideConnection = store.provide
export const useConnection = store.use
