import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { KEY, launchBrowser, openPage, printerList, savedConfig, startServer, START_TIME } from './harness.mjs'

let server
let chrome
before(async () => {
  server = await startServer()
  chrome = await launchBrowser()
})
after(async () => {
  await chrome?.close()
  await server?.close()
})

const kitchenMatch = {
  apiPrinter: { name: 'Kitchen', printing_choice: 'directPrint', kot_details: [{ name: 'Hot Line' }] },
  suggestedLocalPrinter: 'POS80',
  matchType: 'exact',
  allLocalOptions: ['POS80', 'Bar'],
}

describe('start-up', () => {
  test('without a configuration nothing starts and the calls come in order', async () => {
    const p = await openPage(chrome.browser, server)
    assert.deepEqual(await p.commands(), [
      'plugin:event|listen',
      'get_config_path_command',
      'get_config',
      'get_environment_domain_url',
      'check_for_updates',
      'is_autostart_enabled',
    ])
    const [listen] = await p.calls('plugin:event|listen')
    assert.deepEqual(listen.args, { event: 'check-for-updates' })
    const [getConfig] = await p.calls('get_config')
    assert.deepEqual(getConfig.args, { configPath: '/home/op/.config/mirevale-printer/config.json' })
    const [silent] = await p.calls('check_for_updates')
    assert.deepEqual(silent.args, { username: 'mirevale' })

    assert.equal(await p.text('service-pill-text'), 'Disconnected')
    assert.equal(await p.visible('start-service'), true)
    assert.equal(await p.visible('connection-card'), true)
    assert.equal(await p.page.getByTestId('status-message').count(), 0)
    assert.equal(await p.text('printer-hint'), 'Click "Refresh Printers" to fetch and configure printer mappings')
    assert.equal(await p.page.getByTestId('logs-card').count(), 0)
    assert.equal(await p.page.title(), 'Thermal Desktop Printer')

    // Nothing is saved while the key is empty, and nothing polls.
    await p.advance(10000)
    const later = await p.commands()
    assert.ok(!later.includes('save_config'))
    assert.ok(!later.includes('poll_print_jobs'))
    await p.screenshot('startup-empty')
    await p.close()
  })

  test('the environment fills an empty domain URL', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: { get_environment_domain_url: { value: 'https://shop.example.test' } },
    })
    assert.equal(await p.page.getByTestId('domain-input').inputValue(), 'https://shop.example.test')
    await p.close()
  })

  test('a domain from the environment and a list mapping still auto-start', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: {
        get_config: { value: savedConfig('', { printerMappings: { Kitchen: ['x'] } }) },
        get_environment_domain_url: { value: server.origin },
        fetch_printers: printerList([kitchenMatch]),
      },
    })
    const commands = await p.commands()
    assert.ok(commands.indexOf('get_environment_domain_url') < commands.indexOf('fetch_printers'))
    const [fetchCall] = await p.calls('fetch_printers')
    assert.deepEqual(fetchCall.args, { domainUrl: server.origin, key: KEY })
    // The list became an empty name, so the row takes the suggestion.
    const [save] = await p.calls('save_config')
    assert.deepEqual(save.args.config.printerMappings, { Kitchen: { printerName: 'POS80', isThermal: true } })
    assert.deepEqual((await p.calls('set_polling_status')).map((c) => c.args), [{ isActive: true }])
    assert.equal(await p.text('service-pill-text'), 'Print Service Active')
    await p.close()
  })

  test('a complete configuration restores, loads printers, starts and polls first after 3000 ms', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: {
        get_config: { value: savedConfig(server.origin) },
        fetch_printers: printerList([kitchenMatch]),
      },
    })
    const commands = await p.commands()
    const order = [
      'get_config',
      'fetch_printers',
      'save_config',
      'get_latest_logs',
      'set_polling_status',
      'update_tray_status',
      'check_for_updates',
      'is_autostart_enabled',
    ]
    assert.deepEqual(
      commands.filter((c) => order.includes(c)),
      order,
    )
    assert.ok(!commands.includes('get_environment_domain_url'))
    const [fetchCall] = await p.calls('fetch_printers')
    assert.deepEqual(fetchCall.args, { domainUrl: server.origin, key: KEY })
    const [save] = await p.calls('save_config')
    assert.deepEqual(save.args.config, {
      domainUrl: server.origin,
      key: KEY,
      printerName: 'POS80',
      // Start-up reduces the saved object to its name; filling the row then
      // writes the object back with a checked Thermal box.
      printerMappings: { Kitchen: { printerName: 'POS80', isThermal: true } },
      openDrawerAfterPrint: false,
      drawerPin: false,
    })
    const [status] = await p.calls('set_polling_status')
    assert.deepEqual(status.args, { isActive: true })

    assert.equal(await p.text('status-message'), '✅ Print Service Active - Polling for print jobs every 3 seconds')
    assert.equal(await p.text('poll-status-message'), '🔄 Starting print service...')
    assert.equal(await p.text('service-pill-text'), 'Print Service Active')
    assert.equal(await p.visible('connection-summary'), true)
    assert.equal(await p.page.getByTestId('row-thermal').isChecked(), true)

    await p.advance(2999)
    assert.equal((await p.calls('poll_print_jobs')).length, 0)
    await p.advance(1)
    const [poll] = await p.waitForCalls('poll_print_jobs', 1)
    assert.equal(poll.t, status.t + 3000)
    assert.deepEqual(poll.args, { domainUrl: server.origin, key: KEY })
    await p.screenshot('startup-restored')
    await p.close()
  })

  test('the restoring line shows while the printers load', async () => {
    const p = await openPage(chrome.browser, server, {
      waitForStartup: false,
      responses: { get_config: { value: savedConfig(server.origin) }, fetch_printers: { hold: true } },
    })
    const [fetchCall] = await p.waitForCalls('fetch_printers')
    assert.equal(await p.text('status-message'), '🔄 Restoring last configuration...')
    await p.settle(fetchCall.id, true, printerList([kitchenMatch]).value)
    await p.waitForCalls('is_autostart_enabled')
    await p.close()
  })

  test('get_config rejected shows the error and stops start-up there', async () => {
    const p = await openPage(chrome.browser, server, {
      waitForStartup: false,
      responses: { get_config: { error: 'expected value at line 1 column 1' } },
    })
    await p.waitFor(async () => (await p.page.getByTestId('status-message').count()) > 0, 'status line')
    assert.equal(await p.text('status-message'), '❌ Error loading configuration: expected value at line 1 column 1')
    await p.advance(5000)
    assert.deepEqual(await p.commands(), ['plugin:event|listen', 'get_config_path_command', 'get_config'])
    assert.equal(await p.text('autostart-label'), 'Enable Autostart')
    await p.close()
  })

  test('a key the credential store could not give is explained, and a typed key clears it once saved', async () => {
    const keyError =
      'Could not read the key from the credential store: the keyring that holds it is locked and was not unlocked'
    const p = await openPage(chrome.browser, server, {
      responses: {
        get_config: { value: { ...savedConfig(server.origin, { key: '' }), keyError } },
        save_config: {
          queue: [{ error: 'Could not save the key in the credential store: locked' }, { value: { success: true } }],
        },
      },
    })
    const shown =
      '🔒 ' +
      keyError +
      '. Any stored key is kept: unlock the credential store and restart the program, or enter the key again.'
    assert.equal(await p.text('key-store-message'), shown)
    assert.equal(await p.page.getByTestId('domain-input').inputValue(), server.origin)
    assert.equal(await p.page.getByTestId('key-input').inputValue(), '')
    // No key: no auto-start, and no save that could send an empty key.
    await p.advance(5000)
    const commands = await p.commands()
    assert.ok(!commands.includes('fetch_printers'))
    assert.ok(!commands.includes('save_config'))
    assert.equal(await p.page.getByTestId('status-message').count(), 0)

    // A refused save leaves the explanation; an accepted one clears it.
    await p.page.getByTestId('key-input').fill(KEY)
    await p.advance(1000)
    await p.waitForCalls('save_config', 1)
    assert.equal(await p.text('key-store-message'), shown)
    await p.page.getByTestId('key-input').fill(KEY + 'x')
    await p.advance(1000)
    const saves = await p.waitForCalls('save_config', 2)
    assert.equal(saves[1].args.config.key, KEY + 'x')
    await p.waitFor(async () => (await p.page.getByTestId('key-store-message').count()) === 0, 'message gone')
    await p.close({ secrets: [KEY, KEY + 'x'] })
  })

  test('a saved key behind a locked keyring: the set-up shows at once, the key is awaited, then the restore runs', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: {
        get_config: { value: { ...savedConfig(server.origin, { key: '' }), keyLocked: true } },
        wait_for_saved_key: { hold: true },
        fetch_printers: printerList([kitchenMatch]),
      },
    })
    // Nothing of a first start: the domain, the saved mapping, the key's state.
    assert.equal(await p.page.getByTestId('domain-input').inputValue(), server.origin)
    assert.deepEqual(await p.texts('saved-kitchen'), ['Kitchen'])
    assert.deepEqual(await p.texts('saved-printer'), ['POS80'])
    assert.equal(await p.page.getByTestId('printer-hint').count(), 0)
    assert.equal(await p.text('key-state-text'), 'Waiting for the keyring to be unlocked')
    const field = p.page.getByTestId('key-input')
    assert.equal(await field.inputValue(), '')
    assert.equal(await field.getAttribute('readonly'), '')
    assert.equal(await p.text('status-message'), '🔄 Restoring last configuration...')
    // The rest of start-up does not wait for the keyring.
    const commands = await p.commands()
    assert.ok(commands.includes('is_autostart_enabled'))
    assert.deepEqual(commands.filter((c) => c === 'wait_for_saved_key'), ['wait_for_saved_key'])

    // Each call waits a while; the page asks again until the key comes.
    await p.advance(60000)
    assert.ok(!(await p.commands()).some((c) => ['save_config', 'fetch_printers', 'poll_print_jobs'].includes(c)))
    const [first] = await p.calls('wait_for_saved_key')
    await p.settle(first.id, true, { waiting: true })
    const [, second] = await p.waitForCalls('wait_for_saved_key', 2)
    assert.deepEqual(second.args, {})
    await p.settle(second.id, true, { key: KEY })
    await p.waitForCalls('set_polling_status', 1)
    // Started: the summary stands in the card's place; the form shows the key as read.
    await p.page.getByTestId('connection-configure').click()
    assert.equal(await field.inputValue(), KEY)
    assert.equal(await field.getAttribute('readonly'), null)
    assert.equal(await p.page.getByTestId('key-state').count(), 0)
    const [fetchCall] = await p.calls('fetch_printers')
    assert.deepEqual(fetchCall.args, { domainUrl: server.origin, key: KEY })
    assert.equal(await p.text('service-pill-text'), 'Print Service Active')
    assert.equal(await p.page.getByTestId('mapping-table').count(), 1)
    assert.equal((await p.calls('wait_for_saved_key')).length, 2)
    await p.close()
  })

  test('a saved key the keyring did not give (its prompt dismissed): the cause shows, nothing starts', async () => {
    const keyError =
      'Could not read the key from the credential store: the keyring that holds it is locked and was not unlocked'
    const p = await openPage(chrome.browser, server, {
      responses: {
        get_config: { value: { ...savedConfig(server.origin, { key: '' }), keyLocked: true } },
        wait_for_saved_key: { value: { keyError } },
      },
    })
    await p.waitFor(async () => (await p.page.getByTestId('key-store-message').count()) === 1, 'the cause')
    assert.equal(
      await p.text('key-store-message'),
      `🔒 ${keyError}. Any stored key is kept: unlock the credential store and restart the program, or enter the key again.`,
    )
    assert.equal(await p.page.getByTestId('key-state').count(), 0)
    assert.equal(await p.page.getByTestId('key-input').getAttribute('readonly'), null)
    assert.equal(await p.page.getByTestId('status-message').count(), 0)
    await p.advance(5000)
    assert.ok(!(await p.commands()).some((c) => ['save_config', 'fetch_printers'].includes(c)))
    assert.equal((await p.calls('wait_for_saved_key')).length, 1)
    await p.close()
  })

  test('get_config_path_command rejected leaves the page in its first state', async () => {
    const p = await openPage(chrome.browser, server, {
      waitForStartup: false,
      responses: { get_config_path_command: { error: 'Could not find config directory' } },
    })
    await p.waitForCalls('get_config_path_command')
    await p.advance(3000)
    assert.deepEqual(await p.commands(), ['plugin:event|listen', 'get_config_path_command'])
    assert.equal(await p.page.getByTestId('status-message').count(), 0)
    await p.close()
  })

  test('loaded values are saved back about a second later', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: {
        get_config: {
          value: savedConfig(server.origin, {
            printerMappings: { A: 5, B: true, C: null },
            openDrawerAfterPrint: true,
            drawerPin: null,
          }),
        },
      },
    })
    // Numbers, booleans and null mappings are dropped, so nothing auto-starts.
    assert.equal((await p.calls('fetch_printers')).length, 0)
    await p.advance(999)
    assert.equal((await p.calls('save_config')).length, 0)
    await p.advance(1)
    const saves = await p.waitForCalls('save_config', 1)
    assert.deepEqual(saves[0].args.config.printerMappings, {})
    assert.equal(saves[0].args.config.drawerPin, null)
    // A null pin reads as neither radio chosen and "Pin 2" in the text.
    assert.equal(await p.page.getByTestId('pin-1').isChecked(), false)
    assert.equal(await p.page.getByTestId('pin-2').isChecked(), false)
    assert.equal(
      await p.text('drawer-info'),
      'Cash drawer will automatically open after each successful print using Pin 2',
    )
    void START_TIME
    await p.close()
  })
})
