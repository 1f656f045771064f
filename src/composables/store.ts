import { inject, provide, type InjectionKey } from 'vue'

/**
 * A piece of the page's shared state: App.vue creates it once with `provide`
 * (in its setup, so watchers and timers end with the page) and the cards that
 * need it `use` it.
 */
export function sharedStore<Args extends unknown[], Store>(name: string, create: (...args: Args) => Store) {
  const key: InjectionKey<Store> = Symbol(name)
  return {
    provide(...args: Args): Store {
      const store = create(...args)
      provide(key, store)
      return store
    },
    use(): Store {
      const store = inject(key)
      if (store === undefined) throw new Error(`No ${name} is provided; App.vue provides it`)
      return store
    },
  }
}
